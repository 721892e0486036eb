// Firmware images and zip archives for tests, built the way the real ones are laid
// out: BSP text at 85, the stack text behind its marker, the MMI text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

struct ImageTexts {
  std::string bsp = "S8MAAZ01234 V2.1.0";
  std::string stack = "QV_SOC_TYPE_MRL_NORMAL_V1.2.3";
  std::string mmi = " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56";
};

// An image of `size` bytes (at least 200000) with the texts in place.
Bytes MakeImage(const ImageTexts& texts = {}, std::size_t size = 300000);

// A "QV_" image for the modem path: the identity text at 28, the boot stamp (ending with a
// zero byte) at 32768, and a version block at 40000.
Bytes ModemImage(std::size_t size, const std::string& version = "QV_1.45_SATMR",
                 const std::string& nv = "NV_0000001", const std::string& stamp = "DW_VER0105");

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

// A real zip archive written with minizip's own writer; entries are deflated.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries);

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv::test
