// Reading the version texts of the loaded image and deciding whether it can be used.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

class CUpgradeWorker;

class ImageParser {
 public:
  explicit ImageParser(CUpgradeWorker& worker) : w_(worker) {}

  // Fills the image's three version records from the loaded image (reading a plain
  // file into memory first); false when the image cannot be used (a reason was posted).
  bool parse_image();
  // The BSP text of an archive entry, checked before the entry becomes the image.
  bool check_zipped_bsp_version(std::span<const std::uint8_t> entry);

 private:
  bool ReadPlainFile();
  CUpgradeWorker& w_;
};

}  // namespace qv
