// The handset-side version parsers on arbitrary replies, and parse_image on arbitrary
// images.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "image/version_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::fuzz::Worker w;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::VersionRecords& v = w.worker.versions();
  bool generation_8 = false;
  qv::parse_target_bsp_ver(text, v.target_bsp, w.worker.log_sink(), &generation_8);
  qv::parse_target_stack_version(text, v.target_stack);
  qv::parse_mmi_version(text, 1, v.target_mmi);
  qv::parse_mmi_version(text, 0, v.image_mmi);
  qv::parse_bsp_ver(text, v.image_bsp, w.worker.log_sink());
  qv::parse_binary_stack_version(text, v.image_stack, w.worker.log_sink());

  qv::image_buffer_s& image = w.worker.image();
  image.data.reset(new std::uint8_t[size + 1]);
  if (size > 0) std::memcpy(image.data.get(), data, size);
  image.length = image.send_length = size;
  image.from_archive = true;
  w.worker.image_parser().parse_image();
  w.worker.Disconnect(-1);
  return 0;
}
