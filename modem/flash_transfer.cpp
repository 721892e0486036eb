#include "modem/flash_transfer.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {
namespace {

constexpr const char* kPhaseText[] = {"", "Erasing current version...    (1/2)",
                                      "Upgrading MMI...    (2/2)"};

bool Contains(const std::uint8_t* reply, std::size_t size, std::string_view what, std::size_t last) {
  for (std::size_t p = 0; p <= last && p + what.size() <= size; ++p) {
    if (std::memcmp(reply + p, what.data(), what.size()) == 0) return true;
  }
  return false;
}

// The writes of one erase or write step. A write that fails or times out does not stop
// the step, but the step then fails; after a few failures in a row the handset has
// stopped taking data and the step gives up rather than wait out every remaining write.
class WriteTally {
 public:
  bool Count(bool written) {
    failed_ = failed_ || !written;
    in_a_row_ = written ? 0 : in_a_row_ + 1;
    return written;
  }
  bool failed() const { return failed_; }
  bool stalled() const { return in_a_row_ >= kGiveUpAfter; }

 private:
  static constexpr int kGiveUpAfter = 3;
  bool failed_ = false;
  int in_a_row_ = 0;
};

}  // namespace

std::array<std::uint8_t, 16> flash_header(std::uint8_t command, std::uint16_t length,
                                          std::uint32_t address) {
  return {0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x00, command,
          static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
}

std::uint32_t sector_start(std::uint16_t index) {
  return index <= 3 ? 32768u * index : 131072u * (index - 3u);
}

std::uint16_t sector_index(std::uint64_t offset) {
  for (std::uint16_t i = 258; i > 0; --i) {
    if (sector_start(i) <= offset) return i;
  }
  return 0;
}

bool FlashTransfer::SendHeader(std::uint8_t command, std::uint16_t length, std::uint32_t address) {
  return link_.modem_write(flash_header(command, length, address));
}

bool FlashTransfer::ReadImage(std::vector<std::uint8_t>& image) {
  std::ifstream in(s_.modem_file_path, std::ios::binary);
  if (!in) return false;
  image.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

void FlashTransfer::ReadBootArea() {
  std::uint8_t reply[64];
  link_.find_modem_port();
  for (int i = 0; i < 2; ++i) {
    SendHeader(FLASH_READ, 64, 0x200000);
    link_.modem_read_reply(reply);
  }
  link_.close_modem_port();
}

bool FlashTransfer::probe_download_mode() {
  ReadBootArea();
  link_.modem_wait(300);
  link_.find_modem_port();
  std::uint8_t reply[64];
  SendHeader(FLASH_READ, 64, 0x200000);
  link_.modem_read_reply(reply);
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    if (!SendHeader(FLASH_READ, 64, 0x200040)) link_.modem_wait(500);
    link_.modem_wait(5);
    std::size_t got = 0;
    while (got < sizeof reply) {
      const std::size_t n = link_.modem_read_available(reply + got, sizeof reply - got);
      if (n == 0) break;
      got += n;
    }
    found = Contains(reply, got, "DW_VER", 24);
  }
  link_.close_modem_port();
  link_.modem_wait(6000);
  return !found;
}

int FlashTransfer::compare_boot_area() {
  s_.boot_erase = false;
  if (!s_.modem_file_accepted) {
    host_.Message(std::string(LoadString(57351)), "", BoxIcon::kNone);
    return 1;
  }
  std::vector<std::uint8_t> image;
  ReadImage(image);
  ReadBootArea();
  link_.find_modem_port();
  std::uint8_t reply[64] = {};
  SendHeader(FLASH_READ, 64, 0x200000);
  link_.modem_read_reply(reply);
  std::uint8_t stamp[64] = {};
  SendHeader(FLASH_READ, 64, 0x200040);
  link_.modem_read_reply_fast(stamp);
  const bool same = image.size() >= 32778 && std::memcmp(stamp, image.data() + 32768, 10) == 0;
  if (!same || s_.boot_stamp_differs) {
    s_.boot_erase = true;
    host_.SetProgressText("Boot erase enable");
    host_.DataToCtrl();
  }
  link_.close_modem_port();
  return 0;
}

int FlashTransfer::erase_flash() {
  link_.find_modem_port();
  SetPhase(1);
  show_modem_progress(0, 1);
  host_.EnableStartOpen(false);
  const std::int64_t start_s = clock_.NowMs() / 1000;
  const std::uint32_t total = s_.modem_last_sector + 1u;
  WriteTally tally;
  std::uint32_t sent = 0;
  for (std::uint32_t sector = 3; sector <= s_.modem_last_sector && !tally.stalled();
       ++sector, ++sent) {
    tally.Count(SendHeader(FLASH_ERASE, static_cast<std::uint16_t>(sector), 0));
    if (sent % 2 == 0) show_modem_progress(sent, total);
  }
  if (s_.boot_erase) {
    for (std::uint16_t sector = 0; sector < 3 && !tally.stalled(); ++sector) {
      tally.Count(SendHeader(FLASH_ERASE, sector, 0));
    }
  }
  // A handset that erased this quickly did not erase at all; one that did not take
  // every erase command has sectors that cannot be written.
  if (clock_.NowMs() / 1000 - start_s < 10 || tally.failed()) {
    link_.close_modem_port();
    return 1;
  }
  show_modem_progress(1, 1);
  link_.close_modem_port();
  return 0;
}

int FlashTransfer::write_flash() {
  if (!s_.modem_file_accepted) {
    host_.Message(std::string(LoadString(57351)), "", BoxIcon::kNone);
    return 1;
  }
  std::vector<std::uint8_t> image;
  ReadImage(image);
  const auto length = static_cast<std::uint32_t>(image.size());
  std::uint32_t offset = 0, address = kFlashBase, area = length;
  if (!s_.boot_erase) {
    offset = kBootAreaSize;
    address = kFlashBase + kBootAreaSize;
    area = length > kBootAreaSize ? length - kBootAreaSize : 0;
  }
  host_.SetProgressColour(0x97E60A);
  const std::uint32_t blocks = area / kFlashBlock;
  const std::uint32_t rest = area % kFlashBlock;

  link_.find_modem_port();
  SetPhase(2);
  show_modem_progress(0, 1);
  WriteTally tally;
  tally.Count(link_.modem_write({image.data(), std::min<std::size_t>(64, image.size())}));
  auto block = [&](std::uint32_t from, std::uint32_t to, std::uint32_t size) {
    // A block whose header did not go out must not follow it: the handset would take
    // its data for a header.
    if (tally.Count(SendHeader(FLASH_WRITE, static_cast<std::uint16_t>(size), to))) {
      tally.Count(link_.modem_write({image.data() + from, size}));
    }
  };
  if (s_.boot_erase) {
    for (std::uint32_t k = 0;
         k < kBootAreaSize / kFlashBlock && kFlashBlock * (k + 1) <= length && !tally.stalled();
         ++k) {
      block(kFlashBlock * k, kFlashBase + kFlashBlock * k, kFlashBlock);
      if (k % 15 == 0) show_modem_progress(kFlashBlock * k, area);
    }
  }
  for (std::uint32_t k = 0; k < blocks && !tally.stalled(); ++k) {
    block(offset + kFlashBlock * k, address + kFlashBlock * k, kFlashBlock);
    if (k % 15 == 0) show_modem_progress(kFlashBlock * k, area);
  }
  if (rest != 0 && !tally.stalled()) {
    block(offset + kFlashBlock * blocks, address + kFlashBlock * blocks, rest);
  }
  if (tally.failed()) {
    // Not all of the image reached the handset: no end of transfer, which would make
    // it start a broken firmware; it stays in its download mode for another try.
    link_.close_modem_port();
    return 1;
  }
  show_modem_progress(1, 1);
  SendHeader(FLASH_END, 0, 0);
  host_.SetProgressText("");
  host_.SetProgressText("Wait for a moment");
  link_.close_modem_port();
  host_.SetProgressText("Upgrade Success  ");
  return 0;
}

void FlashTransfer::show_modem_progress(std::uint32_t position, std::uint32_t total) {
  const int percent =
      total == 0 ? 0 : static_cast<int>(static_cast<double>(position) / static_cast<double>(total) * 100.0);
  const int current = host_.ProgressPosition();
  if (percent != 0 && percent != current) {
    host_.SetProgress(percent);
    if (phase_ == 1 || phase_ == 2) {
      host_.SetStatusText(StrPrintf("%s (%3d%s)", kPhaseText[phase_], percent, "%"));
    }
  } else if (percent == 0 && phase_ == 2 && current != 0) {
    host_.SetProgress(0);
    host_.SetStatusText(StrPrintf("%s (%3d%s)", kPhaseText[phase_], 0, "%"));
  }
}

}  // namespace qv
