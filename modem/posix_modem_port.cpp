#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "modem/modem_port.h"
#include "platform/unique_fd.h"
#include "serial/serial_backend.h"
#include "serial/tty_control.h"

namespace qv {
namespace {

// How often a wait on the port looks whether a stop was requested.
constexpr int kStopCheckMs = 20;
// The first device major number of Unix98 pseudo-terminal slaves (eight in all).
constexpr unsigned kPtySlaveMajor = 136;

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class PosixModemDevice final : public ModemDevice {
 public:
  PosixModemDevice(UniqueFd fd, const StopRequest& stop) : fd_(std::move(fd)), stop_(stop) {}
  ~PosixModemDevice() override { Close(); }

  // The line carries binary flash data and answers: every byte must pass as it is.
  // Raw mode, so nothing is echoed, edited or translated, and no flow control by
  // characters: with IXON a 0x13 inside an answer would stop our output until a 0x11
  // came, and both would vanish from what we read. Flow control by wires and the
  // modem-line handling stay as the driver has them. Reads do their own timing
  // (Read), so the terminal's VMIN/VTIME stay at "return at once".
  bool Configure() override {
    termios tio{};
    if (tcgetattr(fd_.get(), &tio) != 0) return false;
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return false;
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd_.get(), TIOCMBIS, &lines);  // pseudo-terminals have no modem lines
    tcflush(fd_.get(), TCIOFLUSH);
    return true;
  }

  bool Write(std::span<const std::uint8_t> bytes, std::int64_t limit_ms) override {
    if (!fd_ || stop_.requested()) return false;
    std::int64_t deadline = NowMs() + limit_ms;
    bool stopping = false;
    // Time left for this write; a stop shortens it to the grace a block in flight gets.
    auto left = [&] {
      if (!stopping && stop_.requested()) {
        stopping = true;
        deadline = std::min(deadline, NowMs() + kStopGraceMs);
      }
      return deadline - NowMs();
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Unsent();
      const std::int64_t wait = left();
      if (wait <= 0) return Unsent();
      pollfd p{fd_.get(), POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait, kStopCheckMs))) < 0 &&
          errno != EINTR) {
        return Unsent();
      }
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Unsent();
    }
    // Written means taken by the handset: wait for the output queue to empty, but
    // never past the deadline (tcdrain would wait for ever on a handset that stopped
    // reading). Drivers without an output queue count report 0 at once.
    for (;;) {
      int queued = 0;
      if (ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
      const std::int64_t wait = left();
      if (wait <= 0) return Unsent();
      poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait, 2)));
    }
  }

  bool PacedByHandset() const override {
    // The slaves of Unix98 pseudo-terminals: their writer is never held back by a
    // queue count, only by a full buffer.
    struct stat st {};
    if (!fd_ || fstat(fd_.get(), &st) != 0 || !S_ISCHR(st.st_mode)) return true;
    const unsigned kind = major(st.st_rdev);
    return kind < kPtySlaveMajor || kind >= kPtySlaveMajor + 8;
  }

  std::size_t Available() override {
    int n = 0;
    if (!fd_ || ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  // An answer may arrive in pieces (a USB packet at a time): what is asked for is
  // gathered as long as the pieces follow each other closely, so an answer that is
  // still arriving is not cut.
  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    if (!fd_ || room == 0) return 0;
    const std::int64_t deadline = NowMs() + ModemReadTotalMs(room);
    std::size_t got = 0;
    while (got < room) {
      const ssize_t n = read(fd_.get(), buffer + got, room - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (got == 0 || (n < 0 && errno != EAGAIN) || stop_.requested()) break;
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kModemCharGapMs)));
      if (r == 0 || (r < 0 && errno != EINTR)) break;  // no next character in time
      if ((p.revents & POLLIN) == 0) break;
    }
    return got;
  }

  void Close() override {
    if (!fd_) return;
    const int dtr = TIOCM_DTR;
    ioctl(fd_.get(), TIOCMBIC, &dtr);
    // What came in is dropped. What went out is kept when every write waited until
    // its bytes had left; where a driver cannot tell (a pseudo-terminal), flushing
    // would take back bytes the handset has not read yet. After a write that did not
    // complete, or once a stop was requested, what the handset has not taken is
    // dropped: it would reach the handset out of step later, and closing would wait
    // for a handset that stopped reading.
    tcflush(fd_.get(), unsent_ || stop_.requested() ? TCIOFLUSH : TCIFLUSH);
    FdTtyControl(fd_.get()).ClearExclusive();  // on some devices it outlives our descriptor
    fd_.reset();
  }

 private:
  // A write that did not complete. Its rest stays queued for now: dropping it would
  // make room again, and a handset that stopped reading would then seem to take the
  // next writes, so a step would never see it stall. Close drops it.
  bool Unsent() {
    unsent_ = true;
    return false;
  }

  UniqueFd fd_;
  const StopRequest& stop_;
  bool unsent_ = false;
};

}  // namespace

std::unique_ptr<ModemDevice> PosixModemPortOpener::Open(const std::string& port,
                                                        const StopRequest& stop) {
  UniqueFd fd(open(DevicePathOf(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  ioctl(fd.get(), TIOCEXCL);
  return std::make_unique<PosixModemDevice>(std::move(fd), stop);
}

}  // namespace qv
