// The modem procedure's OPEN on an arbitrary image and an arbitrary handset reply.
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include <unistd.h>

#include "modem/modem_procedure.h"
#include "platform/registry_file.h"

namespace {

using namespace qv;

// A port whose handset answers every command with the same bytes.
class ReplyDevice final : public ModemDevice {
 public:
  explicit ReplyDevice(const std::string& reply) : reply_(reply) {}
  bool Configure() override { return true; }
  // Assigning replaces whatever the last answer left unread, so replies never pile up across
  // commands.
  bool Write(std::span<const std::uint8_t>, std::int64_t) override {
    out_.assign(reply_.begin(), reply_.end());
    return true;
  }
  bool PacedByHandset() const override { return true; }
  std::size_t Available() override { return out_.size(); }
  // Takes the bytes it hands out off the front, so a reply longer than the buffer continues at the
  // next call, and an empty queue gives 0.
  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    const std::size_t n = std::min(room, out_.size());
    std::copy_n(out_.begin(), n, buffer);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  void Close() override {}

 private:
  std::string reply_;
  std::deque<std::uint8_t> out_;
};

// Each device copies the reply as it stands when the port is opened, so the reply has to be set
// before modem_open runs.
class ReplyOpener final : public ModemPortOpener {
 public:
  std::unique_ptr<ModemDevice> Open(const std::string&, const StopRequest&) override {
    return std::make_unique<ReplyDevice>(reply);
  }
  std::string reply;
};

// A host without a window: it keeps only the progress position, so that it reads back as set, and
// answers every OK/Cancel question with a refusal.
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
  bool AskOkCancel(const std::string&) override { return false; }
  int EndDialog() override { return 2; }
  void RequestClose() override {}
  void ExitProgram(int) override {}
  void MarkStarted() override {}
  void DataToCtrl() override {}
  // The path goes back unchanged, so the image prepared is the very file written for this input.
  std::optional<std::string> PrepareModemImage(const std::string& path) override { return path; }
  bool automatic_mode() const override { return false; }
  void set_automatic_mode(bool) override {}
  int progress = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static VirtualClock clock;
  static MemoryRegistry registry(ParseRegistryText(
      "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
      "\"DriverDesc\"=\"KELD_GLOBAL USB Modem\"\n\"AttachedTo\"=\"ttyACM0\"\n"));
  static ReplyOpener opener;
  static NullHost host;
  // The process id in the name keeps fuzzers running side by side from overwriting each other's
  // image.
  static const std::string path = "/tmp/qv-fuzz-modem-" + std::to_string(getpid()) + ".bin";
  // The first 64 bytes are the handset's reply; the rest is the image, behind the
  // identity text so that the comparison is reached.
  const std::size_t reply = std::min<std::size_t>(64, size);
  // An input of 100 bytes gives a 64-byte reply and 36 bytes of image; one of 64 or fewer leaves
  // nothing to follow the identity text.
  opener.reply.assign(reinterpret_cast<const char*>(data), reply);
  // The zero bytes put the 18-character identity at offset 28, so the input's own bytes start at
  // offset 46.
  std::string image(28, '\0');
  image += "Marlune QV New LCD";
  image.append(reinterpret_cast<const char*>(data + reply), size - reply);
  // The stream is a temporary that closes at the end of this statement, so the whole image is in
  // the file before modem_open reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << image;

  // Link and procedure are made anew for each input, while the clock, registry, opener and host
  // are shared by all runs.
  ModemLink link(registry, opener, clock, &host);
  link.modem_handset_count = 1;
  ModemProcedure procedure(link, host, clock);
  procedure.modem_open(path);
  return 0;
}
