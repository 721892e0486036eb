#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class PosixModemDevice final : public ModemDevice {
 public:
  explicit PosixModemDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  ~PosixModemDevice() override { Close(); }

  // Changes only what the port needs: the speed and 8N1, DTR and RTS, the read
  // time-outs (none: reads never block), and bytes passed through untouched (no echo,
  // no line editing, no character translation). Flow control, modem-line handling
  // and the rest stay as the driver has them.
  bool Configure() override {
    termios tio{};
    if (tcgetattr(fd_.get(), &tio) != 0) return false;
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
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

  bool Write(std::span<const std::uint8_t> bytes) override {
    if (!fd_) return false;
    const std::int64_t deadline = NowMs() + ModemWriteTotalMs(bytes.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Abandon();
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) return Abandon();
      pollfd p{fd_.get(), POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Abandon();
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Abandon();
    }
    // Written means taken by the handset: wait for the output queue to empty, but
    // never past the deadline (tcdrain would wait for ever on a handset that stopped
    // reading). Drivers without an output queue count report 0 at once.
    for (;;) {
      int queued = 0;
      if (ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) return Abandon();
      poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left, 2)));
    }
  }

  std::size_t Available() override {
    int n = 0;
    if (!fd_ || ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    if (!fd_) return 0;
    const ssize_t n = read(fd_.get(), buffer, room);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  void Close() override {
    if (!fd_) return;
    const int dtr = TIOCM_DTR;
    ioctl(fd_.get(), TIOCMBIC, &dtr);
    // Only what came in is dropped. Every write has already waited until its bytes
    // left, or dropped them itself; where a driver cannot tell (a pseudo-terminal),
    // flushing the output here would take back bytes the handset has not read yet.
    tcflush(fd_.get(), TCIFLUSH);
    FdTtyControl(fd_.get()).ClearExclusive();  // on some devices it outlives our descriptor
    fd_.reset();
  }

 private:
  // A write that did not complete: what is still queued would reach the handset out
  // of step with the next command, so it is dropped.
  bool Abandon() {
    if (fd_) tcflush(fd_.get(), TCOFLUSH);
    return false;
  }

  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<ModemDevice> PosixModemPortOpener::Open(const std::string& port) {
  UniqueFd fd(open(DevicePathOf(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  ioctl(fd.get(), TIOCEXCL);
  return std::make_unique<PosixModemDevice>(std::move(fd));
}

}  // namespace qv
