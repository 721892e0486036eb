// Reading the version texts of the loaded image and deciding whether it can be used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/image_buffer.h"
#include "image/image_host.h"
#include "image/load_failure.h"
#include "image/version_records.h"
#include "log/log_writer.h"

namespace qv {

// The image's three version texts as found in it.
struct ImageTexts {
  std::string bsp, stack, mmi;
};

// The image's MMI text as the version compare read it: the version up to its zero
// byte and, where the build time lies after that byte, a space and the time.
std::string MmiTextAsRead(std::string_view window, const mmi_version_s& parsed);

class ImageParser {
 public:
  // `records`: where the image's version records go (the handset's live there too).
  ImageParser(ImageHost& host, const LogWriter& log, VersionRecords& records)
      : host_(host), log_(log), records_(records) {}

  // Fills the image's three version records from the loaded image (reading a plain
  // file into memory first); false when the image cannot be used (a reason was posted).
  bool parse_image(image_buffer_s& image);
  // The same for an image whose bytes are all in memory already.
  bool ParseLoaded(image_buffer_s& image);
  // The BSP text of an archive entry, checked before the entry becomes the image.
  bool check_zipped_bsp_version(std::span<const std::uint8_t> entry);

  // The texts of the last image parsed since the last clear.
  const ImageTexts& texts() const { return texts_; }
  void ClearTexts() { texts_ = {}; }

  // Where the boxes the parser shows are kept as why a load failed (the store's record
  // of the load under way); none: they are only shown.
  void KeepFailuresIn(LoadFailure* failure) { failure_ = failure; }

 private:
  bool ReadPlainFile(image_buffer_s& image);
  // Shows a box with the buttons, kept as why the load failed.
  void Refuse(int string);
  ImageHost& host_;
  LoadFailure* failure_ = nullptr;
  const LogWriter& log_;
  VersionRecords& records_;
  ImageTexts texts_;
};

}  // namespace qv
