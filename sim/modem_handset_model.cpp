/*
 * Plays the handset's side of the modem conversation as a machine with two modes, fed by FromHost.
 * AT text is gathered into lines for OnLine, while download mode collects bytes in rx_ for
 * OnBinary, which works on the flash array. The USB_DOWNLOAD command enters the binary mode and
 * the 0xC1 header leaves it. Answers queue in out_ until Read takes them. Nothing here waits:
 * FromHost returns the busy time in milliseconds and the caller lets it pass.
 */
#include "sim/modem_handset_model.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {
namespace {

constexpr std::uint8_t kMagic[8] = {0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71};
constexpr std::uint32_t kFlashBase = 0x800000;
constexpr std::size_t kFlashSize = 32u << 20;

// Sectors 0 to 3 are 32 KiB each and the rest 128 KiB. Sector 3 starts at 98304 and ends at
// 131072, which is where the formula puts sector 4.
std::uint32_t SectorStart(std::uint32_t i) { return i <= 3 ? 32768u * i : 131072u * (i - 3u); }
std::uint32_t SectorSize(std::uint32_t i) { return i <= 3 ? 32768u : 131072u; }

// Cuts or pads with blanks to exactly the given size, so a configured text of another length
// cannot shift the fields after it.
std::string Fixed(const std::string& text, std::size_t size) {
  std::string out = text.substr(0, size);
  out.resize(size, ' ');
  return out;
}

}  // namespace

ModemHandsetModel::ModemHandsetModel(ModemHandsetConfig config)
    : config_(std::move(config)), download_(config_.download_mode), flash_(kFlashSize, kOldContent) {}

std::size_t ModemHandsetModel::Read(std::uint8_t* buffer, std::size_t room) {
  const std::size_t n = std::min(room, out_.size());
  std::copy_n(out_.begin(), n, buffer);
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// A silent handset still obeys its commands; only the answers are dropped.
void ModemHandsetModel::Reply(std::string_view text) {
  if (config_.silent) return;
  out_.insert(out_.end(), text.begin(), text.end());
}

// The mode is looked at once per call, so a switch made by a line takes effect with the next call.
// An unfinished line or frame is kept between calls.
std::int64_t ModemHandsetModel::FromHost(std::span<const std::uint8_t> bytes) {
  if (download_) {
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    return OnBinary();
  }
  for (const std::uint8_t c : bytes) {
    if (c == '\r' || c == '\n') {
      // Either character ends a line, so CR LF leaves an empty second line, which is skipped.
      if (!line_.empty()) OnLine(line_);
      line_.clear();
    } else {
      line_ += static_cast<char>(c);
    }
  }
  return 0;
}

void ModemHandsetModel::OnLine(const std::string& line) {
  report_.commands.push_back(line);
  // The listener runs after the line is recorded but before it is acted on or answered.
  if (listener_) listener_(report_);
  if (line == "AT+CEXT=1") {
    Reply("OK\r\n");
  } else if (line == "AT+GGMM") {
    Reply("+GGMM: Marlune QV\r\nOK\r\n");
  } else if (line == "AT+MMI=\"AT\"") {
    Reply("EK\r\n");
  } else if (line == "AT+SYSVer") {
    // "SV:" version, a blank, the second field, a blank, the third, padding, and the
    // boot stamp at 45: the shape the upgrader reads.
    std::string r = "SV:" + Fixed(config_.version, 13) + " " + Fixed(config_.second, 11) + " " +
                    Fixed(config_.third, 8);
    // The fields take 3 + 13 + 1 + 11 + 1 + 8 = 37 characters, and blanks fill up to 45. The
    // control bytes replace two of those blanks, so no field moves.
    r.resize(45, ' ');
    if (config_.control_bytes) r.replace(40, 2, "\x11\x13");
    r += Fixed(config_.boot_stamp, 10);
    r += "\r\nOK\r\n";
    Reply(r);
  } else if (line == "AT+MMI=\"NV_VER_CHECK\"") {
    Reply(Fixed(config_.nv, 10) + "\r\nOK\r\n");
  } else if (line == "AT+MMI=\"USB_DOWNLOAD\"") {
    Reply("OK\r\n");
    download_ = true;
  } else if (line == "AT+MMI=\"USB_DIR_ERASE\"") {
    report_.directory_erased = true;
    Reply("EK\r\n");
  } else if (line == "AT+SYSReset") {
    report_.reset = true;
  } else {
    Reply("ERROR\r\n");
  }
}

// Handles as many complete frames as rx_ holds and adds up their busy time. A header is the 8
// magic bytes, one byte not looked at, the command at 9, the length at 10 and the address at 12,
// both low byte first.
std::int64_t ModemHandsetModel::OnBinary() {
  std::int64_t busy = 0;
  for (;;) {
    // Anything before a header is not for the flash (the write's preamble, AT probes).
    std::size_t at = 0;
    while (at + 8 <= rx_.size() && std::memcmp(rx_.data() + at, kMagic, 8) != 0) ++at;
    // The last seven bytes may be the start of a header split between writes, so they stay. A
    // 64-byte preamble alone drops 57 bytes now and the other 7 when the header arrives, which
    // makes raw_bytes 64.
    if (at + 8 > rx_.size()) at = rx_.size() >= 7 ? rx_.size() - 7 : 0;
    report_.raw_bytes += at;
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
    if (rx_.size() < 16) return busy;
    const std::uint8_t command = rx_[9];
    const auto length = static_cast<std::uint16_t>(rx_[10] | rx_[11] << 8);
    const std::uint32_t address = rx_[12] | rx_[13] << 8 | rx_[14] << 16 | static_cast<std::uint32_t>(rx_[15]) << 24;
    // Only a write block carries data after its header. It is recorded once all its data is there,
    // so a block arriving in pieces is not counted twice.
    const std::size_t need = command == 0xD1 ? 16u + length : 16u;
    if (rx_.size() < need) return busy;
    report_.headers.push_back({command, length, address});
    if (listener_) listener_(report_);
    switch (command) {
      case 0xD2: {
        std::string reply = address == 0x200040      ? config_.boot_stamp
                            : config_.control_bytes ? "QV DOWNLOADER\x11\x13"
                                                    : "QV DOWNLOADER";
        // The answer is exactly as long as was asked for, cut or filled with zeros.
        reply.resize(length, '\0');
        Reply(reply);
        break;
      }
      case 0xE1: {
        // For an erase the length field carries the sector number. Sector 258 is the last that
        // fits the 32 MiB; 259 changes nothing but still costs the erase time.
        const std::uint32_t start = SectorStart(length), size = SectorSize(length);
        if (start + size <= flash_.size()) std::fill_n(flash_.begin() + start, size, 0xFF);
        busy += config_.erase_ms;
        break;
      }
      case 0xD1: {
        // Flash bits only go from 1 to 0: unerased cells keep what they had.
        if (address >= kFlashBase && address - kFlashBase + length <= flash_.size()) {
          std::uint8_t* cell = flash_.data() + (address - kFlashBase);
          for (std::size_t i = 0; i < length; ++i) cell[i] &= rx_[16 + i];
        }
        // Time is in proportion to size: at 180 ms a block, 1024 bytes cost 90 ms.
        busy += config_.block_ms * length / 2048;
        ++blocks_;
        if (config_.stop_reading_after_blocks >= 0 &&
            blocks_ >= config_.stop_reading_after_blocks) {
          stalled_ = true;
        }
        break;
      }
      case 0xC1:
        report_.ended = true;
        download_ = false;  // the handset restarts its AT firmware
        // The return must follow, as the erase after the switch would reach past the emptied
        // buffer.
        rx_.clear();
        return busy;
      default:
        break;
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(need));
  }
}

// The image must fit the flash model, as only its own length bounds the comparison. The boot area
// is the first 98304 bytes, sectors 0 to 2; for a shorter image the part after it is empty and
// counts as equal.
bool ModemHandsetModel::FlashHolds(std::span<const std::uint8_t> image, bool boot_erase) const {
  const std::size_t boot = std::min<std::size_t>(98304, image.size());
  if (!std::equal(image.begin() + static_cast<std::ptrdiff_t>(boot), image.end(), flash_.begin() + static_cast<std::ptrdiff_t>(boot))) return false;
  if (boot_erase) return std::equal(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(boot), flash_.begin());
  return std::all_of(flash_.begin(), flash_.begin() + static_cast<std::ptrdiff_t>(boot),
                     [](std::uint8_t b) { return b == kOldContent; });
}

}  // namespace qv::sim
