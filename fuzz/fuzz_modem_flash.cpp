// The modem procedure from OPEN to its end against a handset whose every answer comes
// from the input: replies to each kind of command (the AT lines and the flash headers),
// writes that fail or take long, and a stop that comes during one. Whatever it answers,
// the procedure must end, and it may call the upgrade a success only when the flash
// holds the image and the end of transfer went through.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "modem/modem_procedure.h"
#include "platform/registry_file.h"

namespace {

using namespace qv;

enum Kind : int {
  kCext,
  kGgmm,
  kSysVer,
  kMmiAt,
  kNvCheck,
  kUsbDownload,
  kDirErase,
  kReset,
  kReadBoot,
  kReadStamp,
  kErase,
  kWriteBlock,
  kEnd,
  kOther,
  kKinds
};

Kind Classify(std::span<const std::uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  static const std::pair<std::string_view, Kind> kLines[] = {
      {"AT+CEXT", kCext},
      {"AT+GGMM", kGgmm},
      {"AT+SYSVer", kSysVer},
      {"AT+MMI=\"AT\"", kMmiAt},
      {"AT+MMI=\"NV_VER_CHECK\"", kNvCheck},
      {"AT+MMI=\"USB_DOWNLOAD\"", kUsbDownload},
      {"AT+MMI=\"USB_DIR_ERASE\"", kDirErase},
      {"AT+SYSReset", kReset}};
  for (const auto& [prefix, kind] : kLines) {
    if (s.starts_with(prefix)) return kind;
  }
  if (bytes.size() >= 16 &&
      std::memcmp(bytes.data(), "\x64\x65\x66\x67\x68\x69\x70\x71\x00", 9) == 0) {
    switch (bytes[9]) {
      case FLASH_READ:
        return bytes[13] == 0 ? kReadBoot : kReadStamp;
      case FLASH_ERASE:
        return kErase;
      case FLASH_WRITE:
        return kWriteBlock;
      case FLASH_END:
        return kEnd;
      default:
        break;
    }
  }
  return kOther;
}

struct Answer {
  bool fails = false;   // the write times out
  bool stop = false;    // a stop is requested as it is written
  std::int64_t ms = 0;  // how long the handset takes the bytes
  std::string reply;
};

// The handset: per kind of command, the answers in turn, the last one for good.
struct Script {
  std::array<std::deque<Answer>, kKinds> answers;
  bool configures = true;
  bool paced = false;
  ModemLink* link = nullptr;

  // The flash as written, and whether the end of transfer came after the last block.
  std::vector<std::uint8_t> flash;
  bool ended = false;

  Answer Next(Kind kind) {
    auto& q = answers[kind];
    if (q.empty()) return {};
    Answer a = q.front();
    if (q.size() > 1) q.pop_front();
    return a;
  }
};

class ScriptDevice final : public ModemDevice {
 public:
  ScriptDevice(Script& script, Clock& clock) : script_(script), clock_(clock) {}
  bool Configure() override { return script_.configures; }
  bool Write(std::span<const std::uint8_t> bytes, std::int64_t limit_ms) override {
    const Kind kind = Classify(bytes);
    const Answer a = script_.Next(kind);
    if (a.stop && script_.link != nullptr) script_.link->RequestStop();
    const std::int64_t ms = a.fails ? limit_ms : std::min(a.ms, limit_ms);
    if (script_.paced && ms > 0) clock_.AdvanceTo(clock_.NowMs() + ms);
    if (a.fails || a.ms > limit_ms) return false;
    if (kind == kWriteBlock) {
      const std::uint32_t length = bytes[10] | bytes[11] << 8;
      const std::uint32_t address = bytes[12] | bytes[13] << 8 | bytes[14] << 16 |
                                    static_cast<std::uint32_t>(bytes[15]) << 24;
      if (address >= kFlashBase && length == bytes.size() - 16 &&
          address - kFlashBase + length <= script_.flash.size()) {
        std::copy(bytes.begin() + 16, bytes.end(), script_.flash.begin() + (address - kFlashBase));
      }
      script_.ended = false;
    }
    if (kind == kEnd) script_.ended = true;
    out_.insert(out_.end(), a.reply.begin(), a.reply.end());
    if (out_.size() > 4096) out_.erase(out_.begin(), out_.end() - 4096);
    return true;
  }
  bool PacedByHandset() const override { return script_.paced; }
  std::size_t Available() override { return out_.size(); }
  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    const std::size_t n = std::min(room, out_.size());
    std::copy_n(out_.begin(), n, buffer);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void Close() override { out_.clear(); }

 private:
  Script& script_;
  Clock& clock_;
  std::deque<std::uint8_t> out_;
};

class ScriptOpener final : public ModemPortOpener {
 public:
  ScriptOpener(Script& script, Clock& clock) : script_(script), clock_(clock) {}
  std::unique_ptr<ModemDevice> Open(const std::string&, const StopRequest&) override {
    return std::make_unique<ScriptDevice>(script_, clock_);
  }

 private:
  Script& script_;
  Clock& clock_;
};

class NullHost final : public ModemHost {
 public:
  void SetStatusText(const std::string&) override {}
  void SetProgressRange(int, int) override {}
  void SetProgress(int p) override { progress = p; }
  int ProgressPosition() const override { return progress; }
  void SetProgressText(const std::string&) override {}
  void SetProgressColour(std::uint32_t) override {}
  void EnableStartOpen(bool) override {}
  void EnableStart(bool) override {}
  void EnableControls(bool) override {}
  void Message(const std::string&, const std::string&, BoxIcon) override {}
  bool AskOkCancel(const std::string&) override { return true; }
  int EndDialog() override { return 2; }
  void RequestClose() override {}
  void ExitProgram(int) override {}
  void MarkStarted() override {}
  void DataToCtrl() override {}
  std::optional<std::string> PrepareModemImage(const std::string& path) override { return path; }
  bool automatic_mode() const override { return false; }
  void set_automatic_mode(bool) override {}
  int progress = 0;
};

// An image for the modem path: the identity, the boot stamp and a version block, in
// 20 blocks and a part of one. Smaller than the boot area, so that the write sends
// blocks only when the boot area is erased too, and the runs stay quick.
const std::vector<std::uint8_t>& Image() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> b(20 * kFlashBlock + 100);
    std::uint32_t x = 5;
    for (auto& c : b) {
      x = x * 1664525 + 1013904223;
      c = static_cast<std::uint8_t>(x >> 24);
      if (c == ' ') c = '!';
    }
    auto put = [&](std::size_t at, std::string_view s) {
      std::copy(s.begin(), s.end(), b.begin() + at);
    };
    put(28, "Marlune QV New LCD");
    put(32768, std::string_view("DW_VER0105\0", 11));
    put(39999, " QV_1.45_SATMR");
    put(40015, "SAT_MODEM01");
    put(40027, "20240115");
    put(40039, "NV_0000001");
    return b;
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    const std::string p = "/tmp/qv-fuzz-modem-flash-" + std::to_string(getpid()) + ".bin";
    const auto& image = Image();
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return p;
  }();
  // Registered once the name is made, so that it is still there when this runs.
  [[maybe_unused]] static const int removed_at_exit = std::atexit([] { ::unlink(path.c_str()); });
  static MemoryRegistry registry(ParseRegistryText(
      "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
      "\"DriverDesc\"=\"KELD_GLOBAL USB Modem\"\n\"AttachedTo\"=\"ttyACM0\"\n"));

  // The first byte: the port's nature; then records of a control byte (the kind of
  // command, a failed write, a stop, how long it takes), a length and the reply.
  Script script;
  script.flash.assign(Image().size(), 0xFF);
  std::size_t at = 0;
  const std::uint8_t flags = size > 0 ? data[at++] : 0;
  script.configures = (flags & 1) == 0;
  script.paced = (flags & 2) != 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1] % 129, size - at - 2);
    Answer a;
    a.fails = (control & 0x10) != 0;
    a.stop = (control & 0x20) == 0x20 && (control & 0x40) == 0x40;
    a.ms = (control >> 6) * 2500;
    a.reply.assign(reinterpret_cast<const char*>(data + at + 2), n);
    script.answers[(control & 0x0F) % kKinds].push_back(std::move(a));
    at += 2 + n;
  }

  VirtualClock clock;
  ScriptOpener opener(script, clock);
  NullHost host;
  ModemLink link(registry, opener, clock, &host);
  script.link = &link;
  link.modem_handset_count = 1;
  ModemProcedure procedure(link, host, clock);
  procedure.modem_open(path);
  if (!procedure.state().modem_file_accepted) std::abort();  // the image is a good one
  const int result = procedure.modem_upgrade_thread();
  if (result == 0) {
    // Success: the flash holds what the step writes, and the end came after it.
    const auto& image = Image();
    if (!script.ended || (procedure.state().boot_erase && image != script.flash)) std::abort();
  }
  return 0;
}
