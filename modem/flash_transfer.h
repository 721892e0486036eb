// The modem path's flash exchange with a handset in its download mode: 16-byte
// headers (read, erase sector, write block, end), the flash sector map, and the four
// steps built on them, with their progress display.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modem/modem_host.h"
#include "modem/modem_link.h"

namespace qv {

inline constexpr std::uint8_t FLASH_WRITE = 0xD1;
inline constexpr std::uint8_t FLASH_READ = 0xD2;
inline constexpr std::uint8_t FLASH_ERASE = 0xE1;
inline constexpr std::uint8_t FLASH_END = 0xC1;
inline constexpr std::uint32_t kFlashBase = 0x800000;
inline constexpr std::uint32_t kBootAreaSize = 98304;
inline constexpr std::uint32_t kFlashBlock = 2048;

// The line's rate: 115200 baud, ten bits a byte.
inline constexpr std::uint64_t kLineBytesPerSecond = 11520;
// How long the handset may hold back one erase command while it erases its sector.
inline constexpr std::int64_t kSectorEraseMs = 5000;
inline constexpr std::int64_t kStepMarginMs = 10000;
// The bounds of the two long steps, within which they end whatever the handset does:
// the erase, every sector at its longest; the write, twice what its bytes need at the
// line's rate. Both with a margin.
std::int64_t EraseStepBoundMs(std::uint32_t commands);
std::int64_t WriteStepBoundMs(std::uint64_t bytes);

std::array<std::uint8_t, 16> flash_header(std::uint8_t command, std::uint16_t length,
                                          std::uint32_t address);
// The flash sector holding `offset`: 32 KiB sectors 0 to 3, then 128 KiB up to 258.
std::uint16_t sector_index(std::uint64_t offset);
std::uint32_t sector_start(std::uint16_t index);

// What OPEN learnt of the image and the handset, and the flags the steps share.
struct ModemImageState {
  std::string modem_file_path;
  bool modem_file_accepted = false;
  std::uint32_t modem_file_length = 0;
  bool modem_image_incompatible = false;
  std::uint16_t modem_last_sector = 0;
  std::array<std::uint8_t, 10> nv_reference{};
  std::array<std::uint8_t, 11> handset_boot_stamp{};
  std::array<std::uint8_t, 11> image_boot_stamp{};
  bool boot_stamp_differs = false;
  bool boot_erase = false;
  bool at_mode = false;
  bool nv_mismatch = false;
};

class FlashTransfer {
 public:
  FlashTransfer(ModemLink& link, ModemHost& host, Clock& clock, ModemImageState& state)
      : link_(link), host_(host), clock_(clock), s_(state) {}

  bool probe_download_mode();
  // Reads the image OPEN accepted, once for the whole procedure: the steps after it
  // use these bytes, whatever happens to the file meanwhile. False (57351 said) when
  // it is not there as OPEN found it.
  bool TakeImage();
  void ReleaseImage() {
    image_ = {};
    image_taken_ = false;
  }
  int compare_boot_area();
  int erase_flash();
  int write_flash();
  void show_modem_progress(std::uint32_t position, std::uint32_t total);
  void SetPhase(int phase) { phase_ = phase; }

 private:
  bool SendHeader(std::uint8_t command, std::uint16_t length, std::uint32_t address);
  // The image as OPEN accepted it: readable, and of the length OPEN found.
  bool ReadImage(std::vector<std::uint8_t>& image);
  void ReadBootArea();

  ModemLink& link_;
  ModemHost& host_;
  Clock& clock_;
  ModemImageState& s_;
  int phase_ = 0;
  std::vector<std::uint8_t> image_;  // TakeImage's bytes; empty before it
  bool image_taken_ = false;
};

}  // namespace qv
