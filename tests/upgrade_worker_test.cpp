/*
 * Drives the upgrade worker on the test's own thread, so a posted message has been handled by the
 * time the next line checks the outcome. Messages go to the worker's window handle and the loop
 * runs them; the outcome is read from the session fields, the log book and a front end that
 * records calls and hands out queued dialog answers. An answer must therefore be queued before the
 * message that opens the dialog. The last test calls the baud text's number parser directly.
 */
#include "session/upgrade_worker.h"

#include <gtest/gtest.h>

#include "serial/memory_serial_backend.h"
#include "platform/messages.h"
#include "session/timers.h"
#include "support/recording_front_end.h"

namespace qv {
namespace {

class WorkerTest : public ::testing::Test {
 protected:
  // The log book's time is fixed and independent of clock_, so whole lines can be compared, stamp
  // included.
  WorkerTest()
      : loop_(clock_),
        book_([] { return LocalTime{2026, 12, 16, 9, 0, 0, 0}; }),
        worker_(loop_, WorkerServices{.front_end = front_, .serial = backend_, .log_book = book_}) {}

  void Post(UINT msg, LPARAM lparam) {
    PostMessage(worker_.hwnd(), msg, 0, lparam);
    loop_.RunUntilIdle();
  }
  const SessionFields& f() const { return worker_.fields(); }
  std::string LastLog() const { return book_.Lines().back().text; }

  // The order of these members matters: the worker takes the loop, front end, backend and log
  // book, so it is built last and destroyed first.
  VirtualClock clock_;
  MessageLoop loop_;
  test::RecordingFrontEnd front_;
  MemorySerialBackend backend_;
  LogBook book_;
  CUpgradeWorker worker_;
};

TEST_F(WorkerTest, StartsIdleWithItsFirstLineInRed) {
  const auto lines = book_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[2026/12/16 09:00:00.000] Initalization.\r\n");
  EXPECT_EQ(lines[0].colour, kRed);
  EXPECT_FALSE(f().development_mode);
  EXPECT_FALSE(f().m_bLogShown);
  EXPECT_FALSE(f().m_bManualPort);
  EXPECT_EQ(f().m_nBaudRate, 0);
  EXPECT_FALSE(worker_.com().IsOpen());
  EXPECT_EQ(loop_.ArmedTimerCount(), 0u);
  EXPECT_FALSE(front_.log_window_visible());
  // Left alone it waits: nothing is due, the main window hears nothing; what is posted
  // to it is handled.
  EXPECT_FALSE(loop_.AdvanceToNextTimer());
  EXPECT_TRUE(front_.messages().empty());
  EXPECT_EQ(book_.Lines().size(), 1u);
  Post(WM_USER_DEV_MODE, DEV_MODE_ON);
  EXPECT_TRUE(f().development_mode);
}

TEST_F(WorkerTest, TheLogWindowShowsOnlyInDevelopmentModeButAlwaysHides) {
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);
  EXPECT_FALSE(front_.log_window_visible());
  EXPECT_FALSE(f().m_bLogShown);

  Post(WM_USER_DEV_MODE, DEV_MODE_ON);
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);
  EXPECT_TRUE(front_.log_window_visible());
  EXPECT_TRUE(f().m_bLogShown);

  // Leaving development mode does not hide it; the next toggle does.
  Post(WM_USER_DEV_MODE, DEV_MODE_OFF);
  EXPECT_TRUE(front_.log_window_visible());
  // The shown flag picks the direction: when set, the toggle hides without asking for development
  // mode; when clear, it shows, which needs the mode.
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);
  EXPECT_FALSE(front_.log_window_visible());
  EXPECT_FALSE(f().m_bLogShown);
}

TEST_F(WorkerTest, AResetForgetsTheLogWindowIsShownWithoutHidingIt) {
  Post(WM_USER_DEV_MODE, DEV_MODE_ON);
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);
  // The reset clears the flag but leaves the window and development mode alone, so the next toggle
  // takes the showing path on a window already shown.
  worker_.ResetSession();
  EXPECT_TRUE(front_.log_window_visible());
  EXPECT_FALSE(f().m_bLogShown);
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);  // shows it again: stays shown, flag set
  EXPECT_TRUE(front_.log_window_visible());
  EXPECT_TRUE(f().m_bLogShown);
  Post(WM_USER_LOG_VIEW, LOG_VIEW_TOGGLE);
  EXPECT_FALSE(front_.log_window_visible());
}

TEST_F(WorkerTest, TheDumpSwitchTogglesOnlyInDevelopmentMode) {
  Post(WM_USER_LOG_VIEW, DUMP_TOGGLE);
  EXPECT_FALSE(f().m_bDumpSegments);
  Post(WM_USER_DEV_MODE, DEV_MODE_ON);
  Post(WM_USER_LOG_VIEW, DUMP_TOGGLE);
  EXPECT_TRUE(f().m_bDumpSegments);
  Post(WM_USER_LOG_VIEW, DUMP_TOGGLE);
  EXPECT_FALSE(f().m_bDumpSegments);
  Post(WM_USER_LOG_VIEW, 1234);
  Post(WM_USER_DEV_MODE, 1234);
  EXPECT_FALSE(f().m_bDumpSegments);
  EXPECT_TRUE(f().development_mode);
}

TEST_F(WorkerTest, AConfirmedPortChoiceIsLoggedReportedAndHeldUntilDevelopmentModeEnds) {
  front_.QueuePortSetup(PortSetupChoice{"ttyUSB3", "460800"});
  // Left for the third request: the second opens no dialog and so takes no answer.
  front_.QueuePortSetup(PortSetupChoice{"ttyUSB4", "115200"});
  Post(WM_USER_PORT_SETUP, 0);
  EXPECT_TRUE(f().m_bManualPort);
  EXPECT_EQ(f().m_strPortName, "ttyUSB3");
  EXPECT_EQ(f().m_nBaudRate, 460800);
  EXPECT_EQ(LastLog(), "[2026/12/16 09:00:00.000] [ttyUSB3]port, [460800]baud rate selected\n");
  EXPECT_EQ(front_.port_selected(), std::make_pair(std::string("ttyUSB3"), 460800));
  ASSERT_EQ(front_.messages(WM_USER_PORT_SELECTED).size(), 1u);
  EXPECT_TRUE(front_.messages(WM_USER_PORT_SELECTED)[0].sent);

  Post(WM_USER_PORT_SETUP, 0);  // ignored while the choice holds
  EXPECT_EQ(front_.port_setup_dialogs(), 1);
  EXPECT_EQ(f().m_strPortName, "ttyUSB3");

  // Development mode was never on here: the off message itself releases the choice, even without a
  // change of mode.
  Post(WM_USER_DEV_MODE, DEV_MODE_OFF);
  EXPECT_FALSE(f().m_bManualPort);
  Post(WM_USER_PORT_SETUP, 0);
  EXPECT_EQ(front_.port_setup_dialogs(), 2);
  EXPECT_EQ(f().m_strPortName, "ttyUSB4");
}

TEST_F(WorkerTest, CancellingThePortSetupKeepsThePreviousChoice) {
  front_.QueuePortSetup(PortSetupChoice{"ttyUSB3", "turbo"});
  front_.QueuePortSetup(std::nullopt);
  Post(WM_USER_PORT_SETUP, 0);
  EXPECT_EQ(f().m_nBaudRate, 0);  // a baud text that is no number
  // Without the reset the first choice would still hold and the second request would be ignored.
  // The reset releases the choice but keeps the port name.
  worker_.ResetSession();
  Post(WM_USER_PORT_SETUP, 0);
  EXPECT_FALSE(f().m_bManualPort);
  EXPECT_EQ(f().m_strPortName, "ttyUSB3");
  EXPECT_EQ(front_.messages(WM_USER_PORT_SELECTED).size(), 1u);
}

TEST_F(WorkerTest, OnlyTheThreeOptionBitsOfAStartCount) {
  // 0xF8 sets bits 3 to 7, and none of them is one of the three options.
  Post(WM_USER_START_UPGRADE, 0xF8 | OPTION_FORCED_STACK);
  EXPECT_FALSE(f().downgrade_enable);
  EXPECT_TRUE(f().forced_stack);
  EXPECT_FALSE(f().forced_bootloader);
  // A start replaces all three options instead of adding to them, so the earlier forced stack is
  // gone.
  Post(WM_USER_START_UPGRADE, OPTION_DOWNGRADE | OPTION_FORCED_BOOTLOADER);
  EXPECT_TRUE(f().downgrade_enable);
  EXPECT_FALSE(f().forced_stack);
  EXPECT_TRUE(f().forced_bootloader);
}

TEST_F(WorkerTest, LogLinesOfThePortArriveInRed) {
  backend_.AddPort("ttyUSB0").FailOpens(EACCES);
  worker_.com().PortOpen("/dev/ttyUSB0", 115200, 8, "NONE", 1);
  const auto lines = book_.Lines();
  ASSERT_GE(lines.size(), 2u);
  // A hint follows the failure, so the failure is the last line but one. The size check keeps the
  // subtraction from wrapping. EACCES is 13 on Linux, hence the number in the text.
  const LogLine& fail = lines[lines.size() - 2];
  EXPECT_EQ(fail.text,
            "[2026/12/16 09:00:00.000] ttyUSB0 Port open fail - CreateFile fail GetLastError[13]\n");
  EXPECT_EQ(fail.colour, kRed);
  EXPECT_NE(lines.back().text.find("dialout"), std::string::npos);
}

// Leading blanks are skipped and trailing text ends the number. Without digits the result is 0,
// and a value too large for an int stops at 2147483647 instead of wrapping.
TEST(ParseDecimal, ReadsLeadingDigitsLikeTheBaudText) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"115200", 115200}, {"460800 baud", 460800}, {"  57600", 57600}, {"", 0},
               {"fast", 0},        {"-5", -5},               {"99999999999", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qv
