/*
 * Serves the handset model on a pseudo-terminal that the upgrader opens through a link path. After
 * Start has opened it, Run does everything on one thread: it hands arriving bytes to the model,
 * then runs the timed actions that are due. The model calls back through Send, After, HostBaud and
 * the USB methods. A detach closes the terminal and an attach opens a new one, possibly under
 * another name, while the model lives on.
 */
#include "sim/pty_handset.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <csignal>
#include <cstring>

#include "sim/pty_link.h"

namespace qv::sim {
namespace {

// A signal handler may do little more than set a flag of this type. Run sees it and returns, so
// the destructor still gets to remove the links.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Termios speeds are codes, not necessarily rates, hence the table. A speed not listed gives 0,
// the same as no terminal.
int SpeedToBaud(speed_t s) {
  switch (s) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

}  // namespace

// first_link_ copies the member because the parameter has been moved from by then, so link_ has to
// be declared before it.
PtyHandset::PtyHandset(std::string link, HandsetConfig config)
    : link_(std::move(link)), first_link_(link_) {
  model_ = std::make_unique<HandsetModel>(std::move(config), *this);
}

PtyHandset::~PtyHandset() {
  ClosePty();
  unlink(link_.c_str());
  // After a renaming attach the two names differ; otherwise this second unlink finds nothing.
  unlink(first_link_.c_str());
}

bool PtyHandset::OpenPty(std::string* error) { return OpenPtyLink(link_, master_, slave_, error); }

void PtyHandset::ClosePty() { ClosePtyLink(master_, slave_); }

bool PtyHandset::Start(std::string* error) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  return OpenPty(error);
}

void PtyHandset::Send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // A write may take only part of the bytes, so done marks where to go on. A full terminal is
  // given up to 50 ms to drain before each new try; any other error drops the rest.
  while (master_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 50);
    } else {
      return;
    }
  }
}

void PtyHandset::UsbDetach() {
  if (!gate_.empty()) {
    std::printf("gate %s\n", link_.c_str());
    std::fflush(stdout);
    // Waits for the gate file for about 30 s (3000 times 10 ms), then detaches anyway. Clearing
    // the gate lets later detaches pass without waiting.
    for (int i = 0; i < 3000 && access(gate_.c_str(), F_OK) != 0; ++i) usleep(10000);
    gate_.clear();
  }
  // The device is gone: the upgrader's port reads EIO, and the name disappears.
  unlink(link_.c_str());
  ClosePty();
  if (announce_usb_) {
    std::printf("unplugged %s\n", link_.c_str());
    std::fflush(stdout);
  }
}

void PtyHandset::UsbAttach() {
  std::string error;
  // Only the first attach renames: "/tmp/h" becomes "/tmp/h-2", and later ones keep that name. The
  // terminal is opened before the registry is changed, so the new name is not announced ahead of
  // it.
  if (!rename_registry_.empty() && link_ == first_link_) {
    link_ = first_link_ + "-2";
    OpenPty(&error);
    RenameInRegistry(first_link_);
  } else {
    OpenPty(&error);
  }
  if (announce_usb_) {
    std::printf("plugged %s\n", link_.c_str());
    std::fflush(stdout);
  }
  // Comes last, so that what the model sends on reopening has the new terminal to go to.
  model_->OnReopened();
}

void PtyHandset::RenameInRegistry(const std::string& old_link) {
  std::ifstream in(rename_registry_);
  std::string text(std::istreambuf_iterator<char>(in), {});
  // Quoted data in the registry text escapes backslashes and quotes.
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + '"';
  };
  // The quotes are part of the search, so "/tmp/h" does not match inside "/tmp/h-2".
  const std::string from = quoted(old_link), to = quoted(link_);
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  // Written aside and moved into place: a reader sees the old file or the new one.
  const std::string aside = rename_registry_ + ".new";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(aside) << text;
  std::rename(aside.c_str(), rename_registry_.c_str());
}

// A negative arrival rate means no bytes are being handled, and the current setting is read
// instead.
int PtyHandset::HostBaud() const { return arrival_baud_ >= 0 ? arrival_baud_ : LiveBaud(); }

int PtyHandset::LiveBaud() const {
  if (slave_ < 0) return 0;
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) return 0;
  return SpeedToBaud(cfgetospeed(&tio));
}

std::int64_t PtyHandset::NowMs() const {
  using namespace std::chrono;
  // The steady clock keeps due times right when the system time is changed.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PtyHandset::After(std::int64_t ms, std::function<void()> action) {
  // The key is the due time; the action itself is called later, from Run.
  actions_.emplace(NowMs() + ms, std::move(action));
}

// Acts on just one side of the "OK", the one stall_before_ok_ selects.
void PtyHandset::AtDownloadCommand(bool before_ok) {
  if (stall_pid_file_.empty() || before_ok != stall_before_ok_) return;
  // Both waits below count from this moment, so they share one second.
  const auto start = NowMs();
  if (!before_ok) {
    // Until the upgrader has taken the "OK" off the line (bounded).
    int waiting = 0;
    while (slave_ >= 0 && ioctl(slave_, FIONREAD, &waiting) == 0 && waiting > 0 &&
           NowMs() - start < 1000) {
      poll(nullptr, 0, 1);
    }
  }
  std::ifstream in(stall_pid_file_);
  long pid = 0;
  // Process 1 and below are refused, since kill takes 0 and negative numbers as whole groups of
  // processes.
  if (!(in >> pid) || pid <= 1) {
    std::fprintf(stderr, "qv-handset-sim: no upgrader pid in %s\n", stall_pid_file_.c_str());
    return;
  }
  const auto target = static_cast<pid_t>(pid);
  if (kill(target, SIGSTOP) != 0) return;
  // A stop is delivered on the target's own time: wait until it shows (bounded).
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  while (NowMs() - start < 1000) {
    std::ifstream st(stat);
    std::string text(std::istreambuf_iterator<char>(st), {});
    // The command name stands in parentheses and may itself contain one, so the last is sought. In
    // "42 (a) b) T" the state is the T two places after it. An unreadable file, as when the
    // process has gone, ends the wait.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'T') break;
    poll(nullptr, 0, 1);
  }
  std::fprintf(stderr, "qv-handset-sim: upgrader %ld stopped %s the OK for %lld ms\n", pid,
               before_ok ? "before" : "after", static_cast<long long>(stall_ms_));
  // Resuming is a timed action, so the handset goes on running while the upgrader stands still.
  After(stall_ms_, [target] { kill(target, SIGCONT); });
}

void PtyHandset::Run(const std::function<bool()>& done) {
  std::uint8_t buf[65536];
  while (g_stop == 0 && !done()) {
    int timeout = 100;
    if (!actions_.empty()) {
      // An action due in 30 ms gives a wait of 30, an overdue one 0. The cap of 100 keeps done()
      // and the stop flag checked regularly.
      timeout = static_cast<int>(std::clamp<std::int64_t>(actions_.begin()->first - NowMs(), 0, 100));
    }
    if (master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
        // A pseudo-terminal has no line: the rate that counts for bytes is the one
        // the upgrader had set when they arrived, so it is read before them.
        arrival_baud_ = LiveBaud();
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) model_->FromHost({buf, static_cast<std::size_t>(n)});
        // Timed actions run outside an arrival and must see the rate as it is then.
        arrival_baud_ = -1;
      }
    } else {
      // While unplugged there is nothing to read, but time must pass for the action that plugs the
      // handset in again.
      poll(nullptr, 0, timeout);
    }
    while (!actions_.empty() && actions_.begin()->first <= NowMs()) {
      auto action = std::move(actions_.begin()->second);
      // Removed before it is called, because the action may add others through After and change
      // which one is first.
      actions_.erase(actions_.begin());
      action();
    }
  }
}

}  // namespace qv::sim
