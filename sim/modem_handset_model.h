// A simulated handset on its USB modem port, for the modem procedure: its AT firmware
// ("EK" to AT+MMI="AT", the version and NV answers, the switch into download mode, the
// directory erase and the reset) and its flash download mode (16-byte headers: read,
// erase sector, write block, end) over a 32 MiB flash model at 0x800000.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qv::sim {

struct ModemHandsetConfig {
  std::string version = "QV_1.44_SATMR";  // 13 bytes: characters 3, 5, 6 order, 11-12 operator
  std::string second = "SAT_MODEM01";    // 11 bytes
  std::string third = "20240115";        // 8 bytes
  std::string boot_stamp = "DW_VER0105";  // 10 bytes, read back at 0x200040
  std::string nv = "NV_0000001";         // 10 bytes, the answer to NV_VER_CHECK
  bool download_mode = false;            // already in its download mode
  bool silent = false;                   // answers neither "EK" nor "DW_VER"
  std::int64_t erase_ms = 400;           // per sector
  std::int64_t block_ms = 180;           // per 2048-byte block (the line at 115200 baud)
  int stop_reading_after_blocks = -1;    // stops taking data after this many write blocks
  bool refuses_settings = false;         // its port takes no line settings
  bool control_bytes = false;            // its answers carry 0x11 and 0x13 (XON, XOFF) as data
};

struct ModemReport {
  std::vector<std::string> commands;  // AT lines heard
  struct Header {
    std::uint8_t command;
    std::uint16_t length;
    std::uint32_t address;
  };
  std::vector<Header> headers;  // flash headers heard, in order
  std::size_t raw_bytes = 0;    // bytes outside any header (the write's 64-byte preamble)
  bool ended = false;           // the end-of-transfer header came
  bool directory_erased = false;
  bool reset = false;
};

class ModemHandsetModel {
 public:
  explicit ModemHandsetModel(ModemHandsetConfig config);

  // Bytes from the upgrader; returns how long the handset is busy with them (ms).
  std::int64_t FromHost(std::span<const std::uint8_t> bytes);
  std::size_t Available() const { return out_.size(); }
  std::size_t Read(std::uint8_t* buffer, std::size_t room);

  const ModemReport& report() const { return report_; }
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  bool in_download_mode() const { return download_; }
  // False once the handset has stopped taking data (stop_reading_after_blocks).
  bool taking_data() const { return !stalled_; }
  void ResumeReading() {
    stalled_ = false;
    config_.stop_reading_after_blocks = -1;
  }
  const ModemHandsetConfig& config() const { return config_; }
  // Called after every AT line and flash header heard, with the report that now ends
  // with it: a test acts at a chosen point of the conversation.
  void OnHeard(std::function<void(const ModemReport&)> listener) { listener_ = std::move(listener); }
  // Whether the flash holds `image` where the upgrade must put it: from 98304 on, and
  // the boot area too when it was to be rewritten (otherwise it must be untouched).
  bool FlashHolds(std::span<const std::uint8_t> image, bool boot_erase) const;

  static constexpr std::uint8_t kOldContent = 0x5A;

 private:
  void OnLine(const std::string& line);
  void Reply(std::string_view text);
  std::int64_t OnBinary();

  ModemHandsetConfig config_;
  bool download_;
  bool stalled_ = false;
  int blocks_ = 0;
  std::string line_;
  std::vector<std::uint8_t> rx_;
  std::deque<std::uint8_t> out_;
  std::vector<std::uint8_t> flash_;
  ModemReport report_;
  std::function<void(const ModemReport&)> listener_;
};

}  // namespace qv::sim
