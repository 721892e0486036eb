#include "serial/posix_serial_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/str_printf.h"
#include "serial/tty_control.h"

namespace qv {
namespace {

// An eventfd used to wake a thread out of poll.
class Wakeup {
 public:
  Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wakeup() {
    if (fd_ >= 0) close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_; }
  void Set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  void Clear() {
    std::uint64_t value;
    [[maybe_unused]] auto n = read(fd_, &value, sizeof value);
  }

 private:
  int fd_;
};

bool IsVanishedError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// Draining the output before a rate change: the driver's own queue (its size bounds
// what can be waiting there), the adapter's transmit FIFO (which not every driver
// counts, and which holds at most this much), the least time given to what may still
// be in that FIFO, and the slack on top of the line time of everything pending.
constexpr std::size_t kDriverQueue = 4096;
constexpr std::size_t kAdapterFifo = 512;
constexpr std::int64_t kFifoFloorMs = 20;
constexpr std::int64_t kDrainSlackMs = 500;

// Where no wait for line changes exists, DSR is read at most this often: on a USB
// adapter every read is a control transfer on the bus.
constexpr auto kDsrPollPeriod = std::chrono::milliseconds(100);

int ThreadErrorOf(const std::system_error& e) {
  return e.code().value() != 0 ? e.code().value() : EAGAIN;
}

int ApplySettings(int fd, const LineSettings& s) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return errno;

  const speed_t speed = BaudConstant(s.baud);
  if (speed == 0) return EINVAL;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);

  tcflag_t size;
  switch (s.byte_size) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return EINVAL;
  }
  tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;

  if (s.parity == "NONE") {
    tio.c_cflag &= ~(PARENB | PARODD);
    tio.c_iflag &= ~INPCK;
  } else if (s.parity == "EVEN") {
    tio.c_cflag = (tio.c_cflag | PARENB) & ~PARODD;
    tio.c_iflag |= INPCK;
  } else if (s.parity == "ODD") {
    tio.c_cflag |= PARENB | PARODD;
    tio.c_iflag |= INPCK;
  }
  if (s.stop_bits == 1) tio.c_cflag &= ~CSTOPB;
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;

  // Binary: no translation, no echo, no signals, no software flow control.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag |= CREAD | CLOCAL | CRTSCTS;
  tio.c_cc[VSTART] = 0x11;
  tio.c_cc[VSTOP] = 0x13;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;

  if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
  return 0;
}

class PosixConnection final : public SerialConnection {
 public:
  PosixConnection(std::string name, LineSettings settings, std::shared_ptr<SerialEvents> events)
      : name_(std::move(name)), settings_(std::move(settings)), events_(std::move(events)) {
    baud_ = settings_.baud;
    try {
      port_thread_ = std::thread([this] { PortThread(); });
    } catch (const std::system_error& e) {
      // No thread to run the port on: the open fails like any other.
      const int error = ThreadErrorOf(e);
      events_->OnOpenResult(error, false);
      events_->OnLog(OpenFailText(name_, error));
      events_->OnLog(StrPrintf("%s: the system has no room for another thread; close other "
                               "programs and try again.\n",
                               PortNameForLog(name_).c_str()));
    }
  }

  ~PosixConnection() override { Close(); }

  bool Write(std::span<const std::uint8_t> block) override {
    std::unique_lock lock(write_mu_);
    AbortPendingLocked(lock);
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { WriterThread(); });
      } catch (const std::system_error&) {
        return false;  // like a write that cannot start: the caller's time-out covers it
      }
    }
    tx_.assign(block.begin(), block.end());
    tx_queued_ = true;
    write_cv_.notify_all();
    return true;
  }

  void StopWrite() override {
    std::unique_lock lock(write_mu_);
    AbortPendingLocked(lock);
  }

  int SetBaudrate(int baud) override {
    const int fd = fd_.load();
    if (fd < 0) return EBADF;
    DrainOutput(fd);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return errno;
    const speed_t speed = BaudConstant(baud);
    if (speed == 0) return EINVAL;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
    baud_ = baud;
    return 0;
  }

  void Close() override {
    std::call_once(closed_, [this] {
      stop_ = true;
      port_wake_.Set();
      if (port_thread_.joinable()) port_thread_.join();
      StopDsrWatch();
      {
        std::unique_lock lock(write_mu_);
        AbortPendingLocked(lock);
        writer_stop_ = true;
        write_cv_.notify_all();
      }
      if (writer_.joinable()) writer_.join();
      const int fd = fd_.exchange(-1);
      if (fd >= 0) {
        // A stalled handset holding CTS low would keep close() draining the output
        // for up to the driver's limit (30 s), and the device, its lock and its
        // exclusive mode with it; USB-serial drivers cannot flush their output, so
        // flow control goes first. What was not sent by now is not wanted any more.
        FdTtyControl tty(fd);
        ReleaseTty(tty);  // the close also releases the lock on the device
      }
    });
  }

 private:
  void PortThread() {
    const std::string path = DevicePathOf(name_);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ReportOpenFailure(errno);
    // A file, a folder or a device without a line discipline (/dev/null) is no port:
    // said as such, instead of a setup failure that looks like a cable problem.
    struct stat st {};
    termios probe{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &probe) != 0) {
      const int error = S_ISDIR(st.st_mode) ? EISDIR : ENOTTY;
      close(fd);
      return ReportOpenFailure(error);
    }
    // Exclusive: flock keeps out every other user of the device, TIOCEXCL every
    // further open that does not look at locks.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno == EWOULDBLOCK ? EBUSY : errno;
      close(fd);
      return ReportOpenFailure(error);
    }
    ioctl(fd, TIOCEXCL);
    fd_ = fd;

    const int error = ApplySettings(fd, settings_);
    if (error != 0) {
      events_->OnOpenResult(error, true);
      events_->OnLog(SetupFailText(name_, error));
      return;
    }
    tcflush(fd, TCIOFLUSH);
    const int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIS, &dtr);  // ENOTTY on a pseudo-terminal: it has no modem lines
    events_->OnOpenResult(0, true);

    int lines = 0;
    const bool has_modem_lines = ioctl(fd, TIOCMGET, &lines) == 0;
    dsr_ = (lines & TIOCM_DSR) != 0;
    if (has_modem_lines) StartDsrWatch(fd);
    auto last_dsr_poll = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(65536);

    while (!stop_) {
      // Modem-line changes do not wake poll: without the DSR watch's thread, DSR is
      // polled here.
      const bool poll_dsr = has_modem_lines && !dsr_watched_;
      pollfd fds[3] = {{fd, POLLIN, 0}, {port_wake_.fd(), POLLIN, 0}, {dsr_fallback_.fd(), POLLIN, 0}};
      const int n = poll(fds, 3, poll_dsr ? static_cast<int>(kDsrPollPeriod.count()) : -1);
      if (stop_) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ReportAndPause(errno);
        continue;
      }
      if (fds[2].revents & POLLIN) dsr_fallback_.Clear();
      bool vanished = (fds[0].revents & (POLLERR | POLLNVAL)) != 0;
      // A line change is told before the bytes of the same wake-up, as the session
      // expects: the cable watch sees a drop before what arrived with it.
      const auto now = std::chrono::steady_clock::now();
      if (!vanished && poll_dsr && now - last_dsr_poll >= kDsrPollPeriod) {
        last_dsr_poll = now;
        if (!ReportDsrIfChanged(fd)) vanished = IsVanishedError(errno);
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        if (dsr_watched_) ReportDsrBeforeBytes(fd);
        std::size_t total = 0;
        for (;;) {
          const ssize_t got = read(fd, buf.data(), buf.size());
          if (got > 0) {
            events_->OnReceived(std::span(buf.data(), static_cast<std::size_t>(got)));
            total += static_cast<std::size_t>(got);
            continue;
          }
          if (got == 0) {
            if (total == 0) vanished = true;  // readable, yet nothing: end of file
          } else if (errno == EINTR) {
            continue;
          } else if (errno != EAGAIN) {
            vanished = true;
          }
          break;
        }
        events_->OnRxEvent();
      }
      if (vanished) ReportAndPause(kDeviceVanished);
    }
  }

  // What was written at the old rate leaves the line at that rate before the rate
  // changes: bytes still in the writer, the driver or the adapter would otherwise go
  // out at the new one, garbled for the far end (the handset's "OK" to the download
  // command can arrive while that command is still on its way out). Bounded by the
  // line time of what is pending plus kDrainSlackMs; what has not left by then is
  // discarded, as it would not be understood anyway.
  void DrainOutput(int fd) {
    const int rate = std::max(baud_.load(), 300);
    auto line_ms = [rate](std::size_t bytes) {
      return static_cast<std::int64_t>(bytes) * 10 * 1000 / rate + 1;
    };
    const auto start = std::chrono::steady_clock::now();
    std::size_t last_block = 0;
    {
      std::unique_lock lock(write_mu_);
      if (!std::exchange(wrote_since_drain_, false) && !tx_queued_ && !writing_) return;
      const std::size_t pending = (tx_queued_ ? tx_.size() : 0) + (writing_ ? writing_size_ : 0);
      const auto limit = std::chrono::milliseconds(2 * line_ms(pending + kDriverQueue) + kDrainSlackMs);
      if (!write_cv_.wait_for(lock, limit, [this] { return !tx_queued_ && !writing_; })) {
        AbortPendingLocked(lock);
      }
      last_block = last_block_;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    FdTtyControl tty(fd);
    if (!DrainWithin(tty, std::max<std::int64_t>(2 * line_ms(kDriverQueue) + kDrainSlackMs - spent, 50))) {
      events_->OnLog(StrPrintf("%s: the output did not leave before the rate change; dropped\n",
                               PortNameForLog(name_).c_str()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::max(line_ms(std::min(last_block, kAdapterFifo)), kFifoFloorMs)));
  }

  // Where the driver can wait for modem-line changes, a thread of its own waits for
  // DSR to change, so that nothing is asked of the device while the line is quiet.
  void StartDsrWatch(int fd) {
    InstallTtyWakeHandler();
    dsr_watched_ = true;
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCGICOUNT, &counts) == 0) dsr_changes_seen_ = counts.dsr;
    try {
      dsr_thread_ = std::thread([this, fd] { DsrWatch(fd); });
    } catch (const std::system_error&) {
      dsr_watched_ = false;  // no thread for it: the port thread polls
    }
  }

  void DsrWatch(int fd) {
    while (!stop_) {
      if (ioctl(fd, TIOCMIWAIT, TIOCM_DSR) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // A vanished device is the port thread's to report; any other failure (most
        // often a driver without the wait) hands DSR back to the port thread's polling.
        if (!IsVanishedError(error)) {
          dsr_watched_ = false;
          dsr_fallback_.Set();
        }
        break;
      }
      if (!ReportDsrIfChanged(fd)) break;
    }
    dsr_watch_ended_ = true;
  }

  // Reads DSR and reports it when it differs from what was last reported. The watch
  // and the port thread both call it; the lock keeps their reports single and in
  // order. False when the line could not be read.
  bool ReportDsrIfChanged(int fd) {
    std::lock_guard lock(dsr_mu_);
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) return false;
    const bool now = (lines & TIOCM_DSR) != 0;
    if (now != dsr_) {
      dsr_ = now;
      if (!stop_) events_->OnDsrChange(now);
    }
    return true;
  }

  // With the watch waiting on its own thread, a DSR change and the bytes that came
  // with it race to the worker. Before the bytes of a wake-up go, the driver's count
  // of DSR changes (kept by the driver, no transfer on the bus) tells whether the
  // line changed, and then the change is reported first.
  void ReportDsrBeforeBytes(int fd) {
    serial_icounter_struct counts{};
    if (ioctl(fd, TIOCGICOUNT, &counts) != 0 || counts.dsr == dsr_changes_seen_) return;
    dsr_changes_seen_ = counts.dsr;
    ReportDsrIfChanged(fd);
  }

  // Interrupts the watch's wait until the thread has seen stop_ and ended. The signal
  // is repeated, since one sent just before the thread entered its wait is lost.
  void StopDsrWatch() {
    if (!dsr_thread_.joinable()) return;
    while (!dsr_watch_ended_) {
      pthread_kill(dsr_thread_.native_handle(), TtyWakeSignal());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    dsr_thread_.join();
  }

  void ReportOpenFailure(int error) {
    events_->OnOpenResult(error, false);
    events_->OnLog(OpenFailText(name_, error));
    if (auto hint = OpenFailHint(name_, error); !hint.empty()) events_->OnLog(hint);
  }

  // A failed wait is reported and retried after 100 ms, unless the port closes first.
  void ReportAndPause(int error) {
    events_->OnEventError(IsVanishedError(error) ? kDeviceVanished : error);
    pollfd wake = {port_wake_.fd(), POLLIN, 0};
    poll(&wake, 1, 100);
  }

  // Requires write_mu_ held; returns with no write pending.
  void AbortPendingLocked(std::unique_lock<std::mutex>& lock) {
    tx_queued_ = false;
    if (!writing_) return;
    write_abort_.Set();
    write_cv_.wait(lock, [this] { return !writing_; });
    write_abort_.Clear();
  }

  void WriterThread() {
    std::unique_lock lock(write_mu_);
    for (;;) {
      write_cv_.wait(lock, [this] { return tx_queued_ || writer_stop_; });
      if (writer_stop_) return;
      std::vector<std::uint8_t> block = std::move(tx_);
      tx_queued_ = false;
      writing_ = true;
      writing_size_ = block.size();
      last_block_ = block.size();
      wrote_since_drain_ = true;
      lock.unlock();
      WriteAll(block);
      lock.lock();
      writing_ = false;
      write_cv_.notify_all();
    }
  }

  // Writes the block unless aborted; returns the count written.
  std::size_t WriteAll(const std::vector<std::uint8_t>& block) {
    const int fd = fd_.load();
    std::size_t done = 0;
    while (fd >= 0 && done < block.size()) {
      const ssize_t n = write(fd, block.data() + done, block.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {write_abort_.fd(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    }
    return done;
  }

  const std::string name_;
  const LineSettings settings_;
  const std::shared_ptr<SerialEvents> events_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  Wakeup port_wake_;
  std::thread port_thread_;
  std::once_flag closed_;

  std::thread dsr_thread_;
  std::mutex dsr_mu_;
  bool dsr_ = false;                   // as last reported (dsr_mu_)
  int dsr_changes_seen_ = 0;           // the driver's count at the port thread's last look
  std::atomic<bool> dsr_watched_{false};
  std::atomic<bool> dsr_watch_ended_{false};
  Wakeup dsr_fallback_;  // the watch gave DSR back to the port thread

  std::mutex write_mu_;
  std::condition_variable write_cv_;
  Wakeup write_abort_;
  std::thread writer_;
  std::vector<std::uint8_t> tx_;
  bool tx_queued_ = false;
  bool writing_ = false;
  bool writer_stop_ = false;
  std::size_t writing_size_ = 0;      // the block the writer is writing
  std::size_t last_block_ = 0;        // the size of the latest block written
  bool wrote_since_drain_ = false;    // something was written since the last rate change
  std::atomic<int> baud_{0};
};

}  // namespace

unsigned BaudConstant(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

std::unique_ptr<SerialConnection> PosixSerialBackend::Open(const std::string& name,
                                                           const LineSettings& settings,
                                                           std::shared_ptr<SerialEvents> events) {
  return std::make_unique<PosixConnection>(name, settings, std::move(events));
}

}  // namespace qv
