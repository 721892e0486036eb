/*
 * Drives CCom against a serial backend held in memory, with a virtual clock in place of real
 * waiting. A test acts on the port through com_ or on the far end through device_, then runs the
 * message loop, which delivers what the port posted to the owner window. The window records
 * notifications and log lines, and the tests compare them with exact lists. Since that record
 * accumulates, tests clear it before the step they want to observe.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "log/log_levels.h"
#include "serial/ccom.h"
#include "serial/memory_serial_backend.h"
#include "support/owner_window.h"
#include "support/recording_front_end.h"

namespace qv {
namespace {

using Notes = std::vector<std::pair<WPARAM, LPARAM>>;

// Member order matters: each object is built after the ones handed to its constructor, and com_,
// declared last, is destroyed first, while its backend, front end and clock still exist.
class CComMemoryTest : public ::testing::Test {
 protected:
  CComMemoryTest() : loop_(clock_), owner_(loop_), com_(backend_, &front_, clock_) {
    com_.Reset(owner_.hwnd());
    device_ = &backend_.AddPort("ttyUSB0");
  }

  // A return of 1 means only that the request was taken: names that cannot be opened return 1 too,
  // and their error arrives once the loop runs. A failed ASSERT here leaves this helper, not the
  // calling test.
  void Open(const std::string& name = "ttyUSB0", const std::string& parity = "NONE") {
    ASSERT_EQ(com_.PortOpen(name, 115200, 8, parity, 1), 1);
  }
  // Turns a count of zero or less into text such as "<0>", so that "nothing to read" can be
  // compared like a line.
  std::string Line() {
    char buf[kRxRingSize];
    const int n = com_.PortReadLine(buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<" + std::to_string(n) + ">";
  }

  VirtualClock clock_;
  MessageLoop loop_;
  test::OwnerWindow owner_;
  test::RecordingFrontEnd front_;
  MemorySerialBackend backend_;
  MemorySerialBackend::Device* device_;
  CCom com_;
};

TEST_F(CComMemoryTest, OpenReportsItsResultLaterByMessage) {
  Open();
  EXPECT_TRUE(owner_.notifications().empty());
  loop_.RunUntilIdle();
  EXPECT_EQ(owner_.notifications(), (Notes{{WM_PORT_OPEN_CONTROL, 0}}));
  EXPECT_TRUE(com_.IsOpen());
  EXPECT_TRUE(device_->IsOpen());
  EXPECT_TRUE(device_->dtr());
  const LineSettings s = device_->settings();
  EXPECT_EQ(s.baud, 115200);
  EXPECT_EQ(s.byte_size, 8);
  EXPECT_EQ(s.parity, "NONE");
  EXPECT_EQ(s.stop_bits, 1);
}

TEST_F(CComMemoryTest, OpenFailuresCarryTheErrorAndAreLoggedInRed) {
  struct Case {
    std::string port;
    int fail_with;
    int expected;
    std::string log;
    std::string hint;  // what the user can do, where there is something
  } cases[] = {
      {"ttyUSB9", 0, ENOENT, "ttyUSB9 Port open fail - CreateFile fail GetLastError[2]\n", ""},
      {"/dev/ttyUSB0", EACCES, EACCES,
       "ttyUSB0 Port open fail - CreateFile fail GetLastError[13]\n",
       "ttyUSB0: no permission to open the port. Add your user to the dialout group"},
      {"ttyUSB0", EBUSY, EBUSY, "ttyUSB0 Port open fail - CreateFile fail GetLastError[16]\n",
       "ttyUSB0 is busy: another program has the port open"},
  };
  // One com_ serves all the cases, since a failed open leaves it closed and ready for the next.
  // ttyUSB9 needs no injected error because it was never added, which gives ENOENT (2).
  // "/dev/ttyUSB0" reaches the same device as "ttyUSB0" and is logged by its short name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    owner_.clear();
    if (c.fail_with != 0) device_->FailOpens(c.fail_with);
    Open(c.port);
    loop_.RunUntilIdle();
    EXPECT_EQ(owner_.notifications(), (Notes{{WM_PORT_OPEN_CONTROL, c.expected}}));
    const auto lines = owner_.log_lines();
    ASSERT_EQ(lines.size(), c.hint.empty() ? 1u : 2u);
    EXPECT_EQ(lines[0].first, c.log);
    for (const auto& line : lines) EXPECT_EQ(line.second, static_cast<LPARAM>(kRed));
    if (!c.hint.empty()) {
      EXPECT_TRUE(lines[1].first.starts_with(c.hint)) << lines[1].first;
    }
    EXPECT_FALSE(com_.IsOpen());
  }
}

TEST_F(CComMemoryTest, ReceivedBytesDsrAndVanishingReachTheOwner) {
  Open();
  loop_.RunUntilIdle();
  owner_.clear();
  // All four events happen before the loop runs, so this also checks that they are delivered in
  // order and none are merged.
  device_->Send("OK\r\n");
  device_->SetDsr(false);
  device_->SetDsr(true);
  device_->Vanish();
  loop_.RunUntilIdle();
  EXPECT_EQ(owner_.notifications(), (Notes{{WM_COM_RX_DATA, 0},
                                           {WM_COM_DSR_CHANGE, 0},
                                           {WM_COM_DSR_CHANGE, DSR_ON},
                                           // the modem lines go with the device
                                           {WM_COM_DSR_CHANGE, 0},
                                           {WM_COM_EVENT_ERROR, kDeviceVanished}}));
  // The bytes stay readable after the device has gone. One CR LF gives two reads, the full line
  // and then a lone "\n", before the ring reports 0.
  EXPECT_EQ(Line(), "OK\r\n");
  EXPECT_EQ(Line(), "\n");
  EXPECT_EQ(Line(), "<0>");
}

TEST_F(CComMemoryTest, WritesReachTheFarEnd) {
  Open();
  loop_.RunUntilIdle();
  EXPECT_NE(com_.PortWrite("AT+SYSVer\r"), 0);
  EXPECT_EQ(device_->TakeWritten(), "AT+SYSVer\r");
}

TEST_F(CComMemoryTest, BaudChangeIsRetriedOnceAfterHalfASecond) {
  Open();
  loop_.RunUntilIdle();
  // One rejection is armed, so the first attempt fails and the second succeeds. The 500 ms pass on
  // the virtual clock inside the call itself, without the loop being run.
  device_->FailBaudChanges(EIO, 1);
  const std::int64_t before = clock_.NowMs();
  EXPECT_EQ(com_.PortModifyBaudrate(460800), 1);
  EXPECT_EQ(clock_.NowMs() - before, 500);
  EXPECT_EQ(device_->settings().baud, 460800);
  EXPECT_TRUE(com_.IsOpen());
}

TEST_F(CComMemoryTest, ABaudChangeRejectedTwiceClosesThePort) {
  Open();
  loop_.RunUntilIdle();
  owner_.clear();
  // Two rejections use up the first attempt and its retry. The error in the log line is 22,
  // EINVAL.
  device_->FailBaudChanges(EINVAL, 2);
  EXPECT_EQ(com_.PortModifyBaudrate(460800), 0);
  EXPECT_FALSE(com_.IsOpen());
  EXPECT_FALSE(device_->IsOpen());
  ASSERT_EQ(owner_.log_lines().size(), 1u);
  EXPECT_EQ(owner_.log_lines()[0].first,
            "[460800] PortModifyBaudrate fail - SetCommState fail GetLastError[22] ");
}

TEST_F(CComMemoryTest, CloseResetsTheRingAndIsFollowedByAFailedWait) {
  Open();
  loop_.RunUntilIdle();
  // Without a line end these bytes remain in the ring, which gives the close something to discard.
  device_->Send("partial");
  com_.m_nRxMode = 1;
  loop_.RunUntilIdle();
  // Drops the open result and the received-data message, leaving the close's own ECANCELED as the
  // only notification expected below.
  owner_.clear();
  EXPECT_EQ(com_.PortClose(), 1);
  EXPECT_FALSE(com_.IsOpen());
  EXPECT_FALSE(device_->IsOpen());
  EXPECT_EQ(com_.m_nRxMode, 0);
  EXPECT_EQ(com_.ring().Count(), 0);
  loop_.RunUntilIdle();
  EXPECT_EQ(owner_.notifications(), (Notes{{WM_COM_EVENT_ERROR, ECANCELED}}));
  // Closed is closed: the far end's bytes go nowhere.
  device_->Send("late\r\n");
  loop_.RunUntilIdle();
  EXPECT_EQ(owner_.notifications().size(), 1u);
  EXPECT_EQ(Line(), "<0>");
  // The port can be opened again.
  Open();
  loop_.RunUntilIdle();
  EXPECT_TRUE(com_.IsOpen());
}

// Unlike closing an open port, this posts no ECANCELED, as there is no wait to cancel.
TEST_F(CComMemoryTest, ClosingAPortThatNeverOpenedOnlyResetsTheFields) {
  com_.m_nRxMode = 1;
  EXPECT_EQ(com_.PortClose(), 1);
  EXPECT_EQ(com_.m_nRxMode, 0);
  loop_.RunUntilIdle();
  EXPECT_TRUE(owner_.notifications().empty());
}

TEST_F(CComMemoryTest, AParityTextItDoesNotKnowKeepsTheDriversParity) {
  Open("ttyUSB0", "EVEN");
  loop_.RunUntilIdle();
  com_.PortClose();
  // The match is case-sensitive: "none" is not "NONE", so the EVEN set by the first open survives.
  Open("ttyUSB0", "none");
  loop_.RunUntilIdle();
  EXPECT_EQ(device_->settings().parity, "EVEN");
}

TEST_F(CComMemoryTest, ASuspendedPortThreadReportsNothingMore) {
  Open();
  loop_.RunUntilIdle();
  owner_.clear();
  com_.SuspendPortThread();
  device_->Send("OK\r\n");
  device_->SetDsr(false);
  loop_.RunUntilIdle();
  EXPECT_TRUE(owner_.notifications().empty());
}

TEST(CComLifetime, NothingReachesTheOwnerAfterThePortIsDestroyed) {
  VirtualClock clock;
  MessageLoop loop(clock);
  test::OwnerWindow owner(loop);
  MemorySerialBackend backend;
  auto& device = backend.AddPort("ttyS0");
  {
    // The inner scope ends the port while the loop, owner and device live on, so late events still
    // have somewhere to come from. No PortClose is called: the destructor alone has to close the
    // device.
    CCom com(backend, nullptr, clock);
    com.Reset(owner.hwnd());
    com.PortOpen("ttyS0", 115200, 8, "NONE", 1);
    loop.RunUntilIdle();
  }
  owner.clear();
  device.Send("OK\r\n");
  device.Vanish();
  loop.RunUntilIdle();
  EXPECT_TRUE(owner.notifications().empty());
  EXPECT_FALSE(device.IsOpen());
}

}  // namespace
}  // namespace qv
