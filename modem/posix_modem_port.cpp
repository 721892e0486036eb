#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "modem/modem_port.h"
#include "platform/unique_fd.h"
#include "serial/serial_backend.h"

namespace qv {
namespace {

// Write time-out: 5000 ms per byte plus 5000 ms, as the port is configured; in practice
// a stalled handset is given up on after the fixed part plus one second per KiB.
int WriteTimeoutMs(std::size_t bytes) { return 5000 + static_cast<int>(bytes / 1024) * 1000; }

class PosixModemDevice final : public ModemDevice {
 public:
  explicit PosixModemDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  ~PosixModemDevice() override { Close(); }

  bool Configure() override {
    termios tio{};
    if (tcgetattr(fd_.get(), &tio) != 0) return false;
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return false;
    const int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd_.get(), TIOCMBIS, &lines);  // pseudo-terminals have no modem lines
    tcflush(fd_.get(), TCIOFLUSH);
    return true;
  }

  bool Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    const int timeout = WriteTimeoutMs(bytes.size());
    while (fd_ && done < bytes.size()) {
      const ssize_t n = write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      pollfd p{fd_.get(), POLLOUT, 0};
      if (poll(&p, 1, timeout) <= 0) return false;
    }
    // Completed only when the bytes have left: the handset paces the transfer.
    tcdrain(fd_.get());
    return done == bytes.size();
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
    tcflush(fd_.get(), TCIOFLUSH);
    fd_.reset();
  }

 private:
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
