// The handset-side version parsers on arbitrary replies, and parse_image on arbitrary
// images.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "image/image_parser.h"
#include "image/version_parsers.h"

// Feeds one input to the version parsers directly, then copies it into an image buffer for
// ImageParser. The records start afresh with each input; the static log and host serve them all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::NoLog log;
  static qv::fuzz::NullImageHost host;
  qv::VersionRecords v;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool generation_8 = false;
  qv::parse_target_bsp_ver(text, v.target_bsp, log, &generation_8);
  qv::parse_target_stack_version(text, v.target_stack);
  qv::parse_mmi_version(text, 1, v.target_mmi);
  qv::parse_mmi_version(text, 0, v.image_mmi);
  qv::parse_bsp_ver(text, v.image_bsp, log);
  qv::parse_binary_stack_version(text, v.image_stack, log);

  qv::image_buffer_s image;
  image.data.reset(new std::uint8_t[size + 1]);
  // memcpy must not be given a null pointer, even for zero bytes.
  if (size > 0) std::memcpy(image.data.get(), data, size);
  image.length = image.send_length = size;
  // Without this, parse_image would first read from image.file, which is not open here.
  image.from_archive = true;
  qv::ImageParser parser(host, log, v);
  parser.parse_image(image);
  return 0;
}
