// CCom over a real pseudo-terminal, on real time: open, exclusivity, reading,
// line settings, the far end going away, and closing within its limit.
#include <gtest/gtest.h>
#include <termios.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "serial/ccom.h"
#include "serial/posix_serial_backend.h"
#include "support/owner_window.h"
#include "support/pty_pair.h"
#include "support/process.h"

namespace qv {
namespace {

class CComPtyTest : public ::testing::Test {
 protected:
  CComPtyTest() : owner_(loop_), com_(backend_, nullptr) { com_.Reset(owner_.hwnd()); }

  void SetUp() override { ASSERT_TRUE(pty_.ok()); }

  // Opens the slave and waits for the open result.
  LPARAM OpenAndWait(CCom& com, test::OwnerWindow& owner) {
    com.PortOpen(pty_.slave_path(), 115200, 8, "NONE", 1);
    test::PumpUntil(loop_, [&] { return !owner.notifications(WM_PORT_OPEN_CONTROL).empty(); });
    const auto results = owner.notifications(WM_PORT_OPEN_CONTROL);
    return results.empty() ? -1 : results.back().second;
  }

  // Read through the master, which shares the slave's settings: the slave itself is
  // ours exclusively while the port is open, and only root could open it again.
  termios SlaveSettings() {
    termios tio{};
    EXPECT_EQ(tcgetattr(pty_.master(), &tio), 0);
    return tio;
  }

  test::PtyPair pty_;
  MessageLoop loop_;
  test::OwnerWindow owner_;
  PosixSerialBackend backend_;
  CCom com_;
};

TEST_F(CComPtyTest, OpensConfiguresReadsWritesAndClosesWithinItsLimit) {
  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  EXPECT_TRUE(com_.IsOpen());

  // 8N1 with hardware flow control, at the speed asked for.
  termios tio = SlaveSettings();
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

  ASSERT_EQ(com_.PortModifyBaudrate(460800), 1);
  tio = SlaveSettings();
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B460800));
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B460800));

  // Bytes from the far end arrive as notifications and come out as lines.
  pty_.Write("OK\r\n+SYSVer: 1.0\r\n");
  std::string got;
  char line[kRxRingSize];
  test::PumpUntil(loop_, [&] {
    for (int n; (n = com_.PortReadLine(line)) > 0;) got.append(line, static_cast<std::size_t>(n));
    return got.size() >= 19 && !owner_.notifications(WM_COM_RX_DATA).empty();
  });
  EXPECT_EQ(got, "OK\r\n\n+SYSVer: 1.0\r\n\n");
  EXPECT_FALSE(owner_.notifications(WM_COM_RX_DATA).empty());

  // Writes return at once and reach the far end.
  com_.PortWrite("AT+SYSVer\r");
  EXPECT_EQ(pty_.Read(10, 2000), "AT+SYSVer\r");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(com_.PortClose(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  EXPECT_FALSE(com_.IsOpen());

  // And it opens again.
  owner_.clear();
  EXPECT_EQ(OpenAndWait(com_, owner_), 0);
}

TEST_F(CComPtyTest, ASecondOpenOfTheSamePortFails) {
  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  test::OwnerWindow other_owner(loop_);
  CCom other(backend_, nullptr);
  other.Reset(other_owner.hwnd());
  EXPECT_EQ(OpenAndWait(other, other_owner), EBUSY);
  EXPECT_FALSE(other.IsOpen());
  // The port's log line follows its open result.
  test::PumpUntil(loop_, [&] { return other_owner.log_lines().size() >= 2; });
  ASSERT_EQ(other_owner.log_lines().size(), 2u);
  EXPECT_NE(other_owner.log_lines()[0].first.find("Port open fail - CreateFile fail GetLastError[16]"),
            std::string::npos);
  EXPECT_NE(other_owner.log_lines()[1].first.find("is busy"), std::string::npos);
}

TEST_F(CComPtyTest, AMissingDeviceFailsTheOpenWithItsError) {
  com_.PortOpen("/dev/qv-no-such-port", 115200, 8, "NONE", 1);
  // The open failure's line and then the hint on what to do; both are posted
  // by the port thread, so wait for the two before looking.
  test::PumpUntil(loop_, [&] {
    return !owner_.notifications(WM_PORT_OPEN_CONTROL).empty() && owner_.log_lines().size() >= 2;
  });
  EXPECT_EQ(owner_.notifications(WM_PORT_OPEN_CONTROL),
            (std::vector<std::pair<WPARAM, LPARAM>>{{WM_PORT_OPEN_CONTROL, ENOENT}}));
  ASSERT_EQ(owner_.log_lines().size(), 2u);
  EXPECT_EQ(owner_.log_lines()[0].first,
            "qv-no-such-port Port open fail - CreateFile fail GetLastError[2]\n");
  EXPECT_NE(owner_.log_lines()[1].first.find("no such port"), std::string::npos);
}

TEST_F(CComPtyTest, TheFarEndGoingAwayIsReportedAsAVanishedDeviceUntilClosed) {
  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  pty_.CloseMaster();
  ASSERT_TRUE(test::PumpUntil(loop_, [&] {
    return owner_.notifications(WM_COM_EVENT_ERROR).size() >= 2;
  }));
  for (const auto& n : owner_.notifications(WM_COM_EVENT_ERROR)) EXPECT_EQ(n.second, 5);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(com_.PortClose(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
  // After the close only its own failed-wait report follows. It is posted once the
  // port thread has ended, so when it has arrived everything the port ever posted has
  // been delivered before it.
  const std::pair<WPARAM, LPARAM> own{WM_COM_EVENT_ERROR, ECANCELED};
  ASSERT_TRUE(test::PumpUntil(loop_, [&] {
    const auto n = owner_.notifications();
    return std::find(n.begin(), n.end(), own) != n.end();
  }));
  loop_.RunUntilIdle();
  const auto seen = owner_.notifications();
  EXPECT_EQ(seen.back(), own);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), own), 1);
}

TEST_F(CComPtyTest, StopWriteEndsAWriteThatTheLineHoldsBack) {
  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  // Far more than the pseudo-terminal buffers while nobody reads the master.
  const std::string big(4 * 1024 * 1024, 'x');
  com_.PortWrite(big);
  const auto before = std::chrono::steady_clock::now();
  com_.PortStopWrite();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(com_.PortClose(), 1);
}

// A handset that stops reading (CTS low on a real line) while output is queued: the
// close discards what is queued instead of waiting for it to drain, and the port is
// free again at once.
TEST_F(CComPtyTest, ACloseDiscardsQueuedOutputAndFreesThePortAtOnce) {
  // What a pseudo-terminal holds for a far end that does not read.
  std::size_t capacity = 0;
  {
    test::PtyPair other;
    const int fd = open(other.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const std::string chunk(4096, 'x');
    // The kernel moves bytes across in the background: full is when nothing more
    // fits for a while.
    for (int idle = 0; idle < 5;) {
      const ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n > 0) {
        capacity += static_cast<std::size_t>(n);
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    close(fd);
  }
  ASSERT_GT(capacity, 8192u);

  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  com_.PortWrite(std::string(4 * 1024 * 1024, 'x'));
  // Let the writer fill the pseudo-terminal up.
  int readable = 0;
  while (readable == 0) ASSERT_EQ(ioctl(pty_.master(), FIONREAD, &readable), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_EQ(com_.PortClose(), 1);
  // The far end, reading now, finds far less than was queued for it.
  const std::string left = pty_.Read(capacity, 300);
  EXPECT_LT(left.size(), capacity / 2);

  // Not abandoned to a closer still holding the device: it opens again at once.
  owner_.clear();
  EXPECT_EQ(OpenAndWait(com_, owner_), 0);
}

// Without room for the port's thread the open fails like any other, with its error and
// a log line, instead of an exception nobody catches. The child process runs with an
// address-space limit that leaves no room for a thread's stack.
TEST_F(CComPtyTest, NoRoomForThePortThreadFailsTheOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own address-space reservations defeat the limit";
#else
  struct Recorder final : SerialEvents {
    int error = -1;
    std::vector<std::string> logs;
    void OnOpenResult(int e, bool) override { error = e; }
    void OnReceived(std::span<const std::uint8_t>) override {}
    void OnRxEvent() override {}
    void OnDsrChange(bool) override {}
    void OnEventError(int) override {}
    void OnLog(const std::string& text) override { logs.push_back(text); }
  };
  // The limit is set in a fresh process: a forked one inherits the stacks of threads
  // this one already ended, which the C library reuses without asking for memory.
  if (const auto status = test::RunInFreshProcess()) {
    EXPECT_EQ(*status, 0);
    return;
  }
  {
    if (!test::LimitAddressSpace(2 * 1024 * 1024)) _exit(11);
    auto events = std::make_shared<Recorder>();
    auto conn = backend_.Open(pty_.slave_path(), LineSettings{115200}, events);
    // Reported at once, on the caller's thread, with a word for the user.
    if (events->error != EAGAIN) _exit(12);
    if (events->logs.size() != 2 || events->logs[0].find("Port open fail") == std::string::npos) {
      _exit(13);
    }
    conn.reset();
    _exit(0);
  }
#endif
}

// The port is destroyed while the far end keeps talking: its threads stop in order
// and nothing reaches the owner afterwards.
TEST_F(CComPtyTest, ABaudChangeWaitsForWhatWasWrittenToLeave) {
  ASSERT_EQ(OpenAndWait(com_, owner_), 0);
  // Far more than the pseudo-terminal holds: the writer is still at work when the
  // change is asked for, and the far end starts reading only a little later.
  constexpr std::size_t kTotal = 256 * 1024;
  const std::string block(kTotal, 'x');
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  com_.PortWrite(block);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[8192];
    while (!stop) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        const ssize_t n = read(pty_.master(), buf, sizeof buf);
        if (n > 0) received += static_cast<std::size_t>(n);
      }
    }
  });
  EXPECT_EQ(com_.PortModifyBaudrate(460800), 1);
  // Everything but what the pseudo-terminal itself still buffers had left before the
  // rate changed.
  EXPECT_GE(received.load(), kTotal - 64 * 1024);
  termios tio = SlaveSettings();
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B460800));
  stop = true;
  reader.join();
}

TEST_F(CComPtyTest, ABaudChangeOnALineThatNeverEmptiesStillHappens) {
  com_.PortOpen(pty_.slave_path(), 460800, 8, "NONE", 1);
  test::PumpUntil(loop_, [&] { return !owner_.notifications(WM_PORT_OPEN_CONTROL).empty(); });
  ASSERT_TRUE(com_.IsOpen());
  com_.PortWrite(std::string(20000, 'x'));  // nobody reads: the line stays full
  EXPECT_EQ(com_.PortModifyBaudrate(115200), 1);
  termios tio = SlaveSettings();
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(com_.PortClose(), 1);
}

TEST_F(CComPtyTest, NothingReachesTheOwnerAfterABusyPortIsDestroyed) {
  auto com = std::make_unique<CCom>(backend_, nullptr);
  com->Reset(owner_.hwnd());
  ASSERT_EQ(OpenAndWait(*com, owner_), 0);
  for (int i = 0; i < 100; ++i) pty_.Write("noise from the handset\r\n");
  com.reset();
  loop_.RunUntilIdle();
  owner_.clear();
  // Another port takes the line over (it could not, were the old one still holding
  // it) and hears the noise that follows: the noise got through, and not to the old
  // owner.
  test::OwnerWindow next_owner(loop_);
  CCom next(backend_, nullptr);
  next.Reset(next_owner.hwnd());
  ASSERT_EQ(OpenAndWait(next, next_owner), 0);
  for (int i = 0; i < 100; ++i) pty_.Write("more noise\r\n");
  std::string heard;
  char line[kRxRingSize];
  ASSERT_TRUE(test::PumpUntil(loop_, [&] {
    for (int n; (n = next.PortReadLine(line)) > 0;) heard.append(line, static_cast<std::size_t>(n));
    return heard.find("more noise") != std::string::npos;
  }));
  EXPECT_TRUE(owner_.notifications().empty());
}

}  // namespace
}  // namespace qv
