#include "sim/pty_modem_handset.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/registry_sysfs.h"
#include "sim/pty_link.h"

namespace qv::sim {
namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

}  // namespace

PtyModemHandset::PtyModemHandset(PtyModemOptions options, ModemHandsetConfig config)
    : options_(std::move(options)), model_(std::move(config)) {}

PtyModemHandset::~PtyModemHandset() {
  ClosePty();
  if (!current_link_.empty()) unlink(current_link_.c_str());
}

std::int64_t PtyModemHandset::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool PtyModemHandset::OpenPty(const std::string& link, std::string* error) {
  if (!OpenPtyLink(link, master_, slave_, error)) return false;
  current_link_ = link;
  WriteRegistry(link);
  return true;
}

void PtyModemHandset::ClosePty() { ClosePtyLink(master_, slave_); }

void PtyModemHandset::WriteRegistry(const std::string& port) {
  if (options_.registry_file.empty()) return;
  // Written aside and renamed, so a reader never sees half a file.
  const std::string temp = options_.registry_file + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[" << kModemClassKey << "\\0000]\n"
        << "\"DriverDesc\"=\"" << options_.description << "\"\n"
        << "\"AttachedTo\"=\"" << port << "\"\n";
  }
  std::rename(temp.c_str(), options_.registry_file.c_str());
}

void PtyModemHandset::Record() {
  const ModemReport& r = model_.report();
  for (; commands_seen_ < r.commands.size(); ++commands_seen_) {
    events_ << current_link_ << " AT " << r.commands[commands_seen_] << "\n";
  }
  for (; headers_seen_ < r.headers.size(); ++headers_seen_) {
    const auto& h = r.headers[headers_seen_];
    char line[64];
    std::snprintf(line, sizeof line, " %02X %u 0x%X\n", h.command, h.length, h.address);
    events_ << current_link_ << line;
  }
  events_.flush();
}

bool PtyModemHandset::Start(std::string* error) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (!options_.events_file.empty()) events_.open(options_.events_file, std::ios::trunc);
  return OpenPty(options_.link, error);
}

void PtyModemHandset::SetHeld(bool held) {
  if (held == held_ || slave_ < 0 || tcflow(slave_, held ? TCOOFF : TCOON) != 0) return;
  held_ = held;
}

void PtyModemHandset::Run() {
  std::uint8_t buf[4096];
  std::int64_t busy_until = 0;   // the handset takes no data before then
  std::int64_t restart_at = -1;  // the restart into download mode is due then
  bool was_downloading = model_.in_download_mode();
  while (g_stop == 0) {
    const std::int64_t now = NowMs();
    if (restart_at >= 0 && now >= restart_at) {
      // The USB device goes away and comes back, possibly under another name.
      restart_at = -1;
      unlink(current_link_.c_str());
      ClosePty();
      std::string error;
      const std::string next =
          options_.restart_link.empty() ? options_.link : options_.restart_link;
      if (!OpenPty(next, &error)) std::fprintf(stderr, "qv-modem-handset-sim: %s\n", error.c_str());
      held_ = false;
    }
    // A handset that takes no more data: the upgrader's writes wait, as they do on its
    // USB modem port, where a pseudo-terminal would take them into its buffer.
    SetHeld(master_ >= 0 && !model_.taking_data());
    const bool reading = master_ >= 0 && now >= busy_until && model_.taking_data();
    pollfd p{master_, static_cast<short>(reading ? POLLIN : 0), 0};
    poll(master_ >= 0 ? &p : nullptr, master_ >= 0 ? 1 : 0, reading ? 50 : 5);
    if (reading && (p.revents & POLLIN) != 0) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        busy_until = NowMs() + model_.FromHost({buf, static_cast<std::size_t>(n)});
        Record();
      }
    }
    while (master_ >= 0 && model_.Available() > 0) {
      std::uint8_t out[256];
      const std::size_t n = model_.Read(out, sizeof out);
      if (write(master_, out, n) < 0) break;
    }
    if (!was_downloading && model_.in_download_mode()) restart_at = NowMs() + options_.restart_ms;
    was_downloading = model_.in_download_mode();
  }
  // Stopped: what the upgrader wrote before is heard all the same, so that a test that
  // stops the handset after the upgrader ended reads every line it was sent; a handset
  // busy erasing or flashing, or one that had stopped taking data, hears nothing more,
  // as it would not have read it.
  for (pollfd p{master_, POLLIN, 0}; master_ >= 0 && model_.taking_data() && NowMs() >= busy_until &&
                                     poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    busy_until = NowMs() + model_.FromHost({buf, static_cast<std::size_t>(n)});
    Record();
  }
}

}  // namespace qv::sim
