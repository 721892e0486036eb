#include "modem/flash_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/messages.h"
#include "platform/regular_file.h"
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

// The writes of one erase or write step, under the step's bound. A write that fails or
// times out does not stop the step, but the step then fails. The step ends early when
// the handset has stopped taking data (a few failed writes in a row), when its bound
// has passed, or when a stop was requested; what was not sent then fails it too.
class StepWrites {
 public:
  StepWrites(ModemLink& link, std::int64_t bound_ms)
      : link_(link), deadline_ms_(link.clock().NowMs() + bound_ms) {
    link_.SetWriteDeadline(deadline_ms_);
  }
  ~StepWrites() { link_.SetWriteDeadline(-1); }
  StepWrites(const StepWrites&) = delete;
  StepWrites& operator=(const StepWrites&) = delete;

  // Whether the next command may go; once not, the step has failed.
  bool Next() {
    cut_ = cut_ || in_a_row_ >= kGiveUpAfter || link_.stopping() ||
           link_.clock().NowMs() >= deadline_ms_;
    return !cut_;
  }
  bool Write(std::span<const std::uint8_t> bytes) {
    const bool written = link_.modem_write(bytes);
    failed_ = failed_ || !written;
    in_a_row_ = written ? 0 : in_a_row_ + 1;
    return written;
  }
  bool failed() const { return failed_ || cut_; }

 private:
  static constexpr int kGiveUpAfter = 3;
  ModemLink& link_;
  const std::int64_t deadline_ms_;
  bool failed_ = false;
  bool cut_ = false;
  int in_a_row_ = 0;
};

std::int64_t LineMs(std::uint64_t bytes) {
  return static_cast<std::int64_t>((bytes * 1000 + kLineBytesPerSecond - 1) / kLineBytesPerSecond);
}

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

std::int64_t EraseStepBoundMs(std::uint32_t commands) {
  return commands * kSectorEraseMs + LineMs(16ull * commands) + kStepMarginMs;
}

std::int64_t WriteStepBoundMs(std::uint64_t bytes) { return 2 * LineMs(bytes) + kStepMarginMs; }

bool FlashTransfer::ReadImage(std::vector<std::uint8_t>& image) {
  image.clear();
  if (!s_.modem_file_accepted) return false;
  // Only a regular file: something else put under the name could block the read.
  UniqueFd fd = OpenRegularFile(s_.modem_file_path);
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(s_.modem_file_length)) {
    return false;
  }
  image.resize(s_.modem_file_length);
  std::size_t got = 0;
  while (got < image.size()) {
    const ssize_t n = read(fd.get(), image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == image.size()) return true;
  image.clear();
  return false;
}

bool FlashTransfer::TakeImage() {
  image_.clear();
  // The file may have gone or changed since OPEN (another program, or the user,
  // removed or replaced it). It is read here, before anything is erased, and its bytes
  // are kept: an erase followed by a write of nothing, or of another file, would leave
  // the handset without firmware.
  image_taken_ = ReadImage(image_);
  if (image_taken_) return true;
  host_.Message(std::string(LoadString(57351)), "", BoxIcon::kNone);
  return false;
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
  for (int attempt = 0; attempt < 5 && !found && !link_.stopping(); ++attempt) {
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
  if (!image_taken_ && !TakeImage()) return 1;
  const std::vector<std::uint8_t>& image = image_;
  if (link_.stopping()) return 1;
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
  // Nothing is erased for an image that could not be written afterwards.
  if (!image_taken_ && !TakeImage()) return 1;
  link_.find_modem_port();
  SetPhase(1);
  show_modem_progress(0, 1);
  host_.EnableStartOpen(false);
  const std::int64_t start_s = clock_.NowMs() / 1000;
  const std::uint32_t total = s_.modem_last_sector + 1u;
  const std::uint32_t commands =
      (s_.modem_last_sector >= 3 ? s_.modem_last_sector - 2u : 0u) + (s_.boot_erase ? 3u : 0u);
  StepWrites writes(link_, EraseStepBoundMs(commands));
  std::uint32_t sent = 0;
  for (std::uint32_t sector = 3; sector <= s_.modem_last_sector && writes.Next(); ++sector, ++sent) {
    writes.Write(flash_header(FLASH_ERASE, static_cast<std::uint16_t>(sector), 0));
    if (sent % 2 == 0) show_modem_progress(sent, total);
  }
  if (s_.boot_erase) {
    for (std::uint16_t sector = 0; sector < 3 && writes.Next(); ++sector) {
      writes.Write(flash_header(FLASH_ERASE, sector, 0));
    }
  }
  // A handset that erased this quickly did not erase at all; one that did not take
  // every erase command has sectors that cannot be written. How long it took tells
  // nothing where the port does not wait for the handset: a pseudo-terminal (the
  // simulator's) takes the commands into its buffer, and even a line held back with
  // tcflow lets the whole burst of commands in before its reader can hold it again.
  const bool too_quick = link_.port_paced() && clock_.NowMs() / 1000 - start_s < 10;
  if (too_quick || writes.failed()) {
    link_.close_modem_port();
    return 1;
  }
  show_modem_progress(1, 1);
  link_.close_modem_port();
  return 0;
}

int FlashTransfer::write_flash() {
  if (!image_taken_ && !TakeImage()) return 1;
  const std::vector<std::uint8_t>& image = image_;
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
  const std::uint32_t boot_blocks =
      s_.boot_erase ? std::min(kBootAreaSize, length) / kFlashBlock : 0;

  // Everything the step sends: the preamble, the blocks with their headers, the end.
  const std::uint64_t bytes = std::min<std::uint64_t>(64, length) +
                              (boot_blocks + blocks) * (16ull + kFlashBlock) +
                              (rest != 0 ? 16ull + rest : 0) + 16;
  link_.find_modem_port();
  SetPhase(2);
  show_modem_progress(0, 1);
  StepWrites writes(link_, WriteStepBoundMs(bytes));
  writes.Write({image.data(), std::min<std::size_t>(64, image.size())});
  // Header and data go in one write: a block is never cut between the two, where the
  // handset would take whatever came next for its data.
  std::vector<std::uint8_t> frame;
  auto block = [&](std::uint32_t from, std::uint32_t to, std::uint32_t size) {
    const auto header = flash_header(FLASH_WRITE, static_cast<std::uint16_t>(size), to);
    frame.assign(header.begin(), header.end());
    frame.insert(frame.end(), image.begin() + from, image.begin() + from + size);
    writes.Write(frame);
  };
  for (std::uint32_t k = 0; k < boot_blocks && writes.Next(); ++k) {
    block(kFlashBlock * k, kFlashBase + kFlashBlock * k, kFlashBlock);
    if (k % 15 == 0) show_modem_progress(kFlashBlock * k, area);
  }
  for (std::uint32_t k = 0; k < blocks && writes.Next(); ++k) {
    block(offset + kFlashBlock * k, address + kFlashBlock * k, kFlashBlock);
    if (k % 15 == 0) show_modem_progress(kFlashBlock * k, area);
  }
  if (rest != 0 && writes.Next()) {
    block(offset + kFlashBlock * blocks, address + kFlashBlock * blocks, rest);
  }
  if (!writes.Next() || writes.failed()) {
    // Not all of the image reached the handset (or a stop came before its end): no end of transfer, which would make
    // it start a broken firmware; it stays in its download mode for another try.
    link_.close_modem_port();
    return 1;
  }
  show_modem_progress(1, 1);
  // Without the end of transfer the handset does not leave its download mode: a
  // handset that did not take it has not been upgraded.
  if (!writes.Next() || !writes.Write(flash_header(FLASH_END, 0, 0))) {
    link_.close_modem_port();
    return 1;
  }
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
