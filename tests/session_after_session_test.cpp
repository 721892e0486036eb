// Sessions after sessions on the same worker, on the virtual clock: what an ending
// leaves behind (queued reports, a port chosen after an end) and budgets that every
// session gets whole again.
#include "session_test_fixture.h"

namespace qv {
namespace {

using sim::CablePull;
using sim::Command;
using sim::HandsetConfig;
using test::FreshSession;
using test::SessionTest;

TEST_F(SessionTest, ABurstOfUsbResetEventsIsCountedAndEndsAtTheEleventh) {
  HandsetConfig c;
  c.reset_ms = 60000;  // the handset stays away
  AddHandset("ttyUSB0", c);
  PostToWorker(WM_USER_START_UPGRADE, 0);
  while (worker_.fields().m_nAtStep != 11 && loop_.AdvanceToNextTimer()) {
  }
  ASSERT_EQ(worker_.fields().m_nAtStep, 11);
  loop_.RunUntilIdle();
  // A vanished device keeps reporting until its port is closed; a burst of such
  // reports can queue up while the worker is busy.
  for (int i = 0; i < 11; ++i) {
    PostMessage(worker_.hwnd(), WM_USER_COM_NOTIFY, WM_COM_EVENT_ERROR, 5);
  }
  RunToEnd();
  EXPECT_EQ(worker_.search().m_nMpuResetRetry, 0);  // reset by the end
  int reopens = 0;
  for (const auto& line : Logs()) reopens += line.starts_with("mpu_reset detect, retry [ttyUSB0]");
  EXPECT_EQ(reopens, 11);
  EXPECT_EQ(EndString(), IDS_UPGRADE_FAILED_REBOOT);
  ExpectIdle();
}

// ---- Nothing of a session reaches the next one ----

TEST_F(SessionTest, ResetReportsQueuedBehindTheEndReachNoPortAndNoLaterSession) {
  // A long port name: the search's candidate list, emptied by the end, would be read
  // past its end here if a late report still reached the search.
  const std::string port = "ttyUSB_cable_of_the_workbench0";
  HandsetConfig c;
  c.reset_ms = 60000;  // the handset stays away
  AddHandset(port, c);
  PostToWorker(WM_USER_START_UPGRADE, 0);
  while (worker_.fields().m_nAtStep != 11 && loop_.AdvanceToNextTimer()) {
  }
  ASSERT_EQ(worker_.fields().m_nAtStep, 11);
  loop_.RunUntilIdle();
  // The 11th report ends the session while a reopen is in flight; the 12th was
  // already queued.
  for (int i = 0; i < 12; ++i) {
    PostMessage(worker_.hwnd(), WM_USER_COM_NOTIFY, WM_COM_EVENT_ERROR, 5);
  }
  RunToEnd();
  EXPECT_EQ(EndString(), IDS_UPGRADE_FAILED_REBOOT);
  int reopens = 0;
  for (const auto& line : Logs()) reopens += line.starts_with("mpu_reset detect, retry [");
  EXPECT_EQ(reopens, 11);
  EXPECT_TRUE(Logged("notification [1029] value [5] of a closed port ignored"));
  // Whatever was still on its way: nothing opens the port again.
  const int opens_after_end = handsets_[0]->device().opens();
  while (loop_.AdvanceToNextTimer()) {
  }
  EXPECT_EQ(handsets_[0]->device().opens(), opens_after_end);
  EXPECT_EQ(worker_.fields().m_nAtStep, 0);
  EXPECT_TRUE(front_.messages(WM_USER_DEVICE_COUNT).empty());
  ExpectIdle();
}

TEST_F(SessionTest, APortChosenAfterAnEndInStepElevenStartsWithTheProbe) {
  HandsetConfig away;
  away.reset_ms = 600000;  // gone after its USB reset: every reopen fails
  AddHandset("ttyUSB0", away);
  Upgrade();
  ASSERT_EQ(EndString(), IDS_CONNECTION_FAILED);
  EXPECT_EQ(worker_.fields().m_nAtStep, 0);

  // The next session, on a port chosen by hand, is a session of its own: the probe,
  // the versions and the checks, not the reopen of the one before.
  auto& clean = AddHandset("ttyUSB1");
  front_.Clear();
  ChoosePort("ttyUSB1", "115200");
  Upgrade();
  ASSERT_TRUE(Succeeded());
  const auto& heard = clean.model().report().commands;
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().line, "AT+CEXT=1");
  EXPECT_TRUE(clean.model().report().flash_matches);
  ExpectIdle();
}

// Stands between the worker and a handset: the first `times` blocks the worker writes
// that `matches` accepts are answered with `answer` (nothing when empty) instead of
// reaching the handset.
void Refuse(sim::MemoryHandset& handset, std::function<bool(std::span<const std::uint8_t>)> matches,
            int times, std::string answer) {
  auto left = std::make_shared<int>(times);
  handset.device().OnWrite([&handset, matches, left, answer](std::span<const std::uint8_t> block) {
    if (*left > 0 && matches(block)) {
      --*left;
      if (!answer.empty()) handset.device().Send(answer);
      return;
    }
    handset.model().FromHost(block);
  });
}

auto IsText(std::string text) {
  return [text](std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == text;
  };
}

bool IsFinishFrame(std::span<const std::uint8_t> b) {
  return b.size() > 3 && b[0] == kPacketSyn && b[1] == kPacketSyn && b[2] == kPacketStx &&
         b[3] == CMD_FINISH;
}

TEST_F(SessionTest, ASecondSessionGetsTheWholeBudgetAgain) {
  // The first session uses up (most of) a budget of repetitions; the second, on the
  // same worker, needs every one of them to succeed.
  struct Row {
    const char* budget;
    std::function<bool(std::span<const std::uint8_t>)> matches;
    std::string answer;
    int first_refusals;
    LPARAM first_end;  // kSucceeds, or the string the first session ends with
    int second_refusals;
    std::function<int(CUpgradeWorker&)> used;
  };
  constexpr LPARAM kSucceeds = -2;
  const std::string bad_mmi = "+SYSVER: QV_MMI 1.2.3_XX\r\n";  // two dots: unparsable
  const Row rows[] = {
      {"AT+SYSVer repetitions", IsText("AT+SYSVer\r"), bad_mmi, 1000, IDS_UPGRADE_FAILED_REBOOT, 10,
       [](CUpgradeWorker& w) { return w.dialogue().sysver_repeats; }},
      {"AT+UPGRADE repetitions", IsText("AT+UPGRADE\r"), "ERROR\r\n", 1000,
       IDS_UPGRADE_FAILED_REBOOT, 10, [](CUpgradeWorker& w) { return w.dialogue().upgrade_repeats; }},
      // The one after the reopen, then four from the boot loader timer.
      {"AT+UPAPP repetitions", IsText("AT+UPAPP\r"), "", 1000, IDS_UPGRADE_FAILED_REBOOT, 4,
       [](CUpgradeWorker& w) { return w.dialogue().m_nBootLoaderRetry; }},
      {"retransmissions", IsFinishFrame, "", 4, kSucceeds, 5,
       [](CUpgradeWorker& w) { return w.engine().m_nReTransmitCount; }},
      // The first session gives up at segment 1; the second starts at segment 0.
      {"segment position",
       [](std::span<const std::uint8_t> b) {
         return b.size() > 6 && b[0] == kPacketSyn && b[3] == CMD_WRITE && b[5] == 1 && b[6] == 0;
       },
       "", 1000, IDS_UPGRADE_FAILED_REBOOT, 0, [](CUpgradeWorker& w) { return w.engine().m_nCurDataCount; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.budget);
    FreshSession t;
    Refuse(t.AddHandset("ttyUSB0"), row.matches, row.first_refusals, row.answer);
    t.Upgrade();
    EXPECT_EQ(t.Succeeded() ? kSucceeds : t.EndString(), row.first_end);
    EXPECT_EQ(row.used(t.worker_), 0);  // the idle worker keeps nothing of it

    t.registry_text_ = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    t.devices_text_.clear();
    auto& second = t.AddHandset("ttyUSB1");
    Refuse(second, row.matches, row.second_refusals, row.answer);
    t.front_.Clear();
    t.Upgrade();
    EXPECT_TRUE(t.Succeeded());
    const sim::Report& r = second.model().report();
    EXPECT_TRUE(r.flash_matches);
    // Every segment was sent once, from the first on.
    EXPECT_EQ(r.frames.at(static_cast<char>(CMD_WRITE)), r.segments_written);
    EXPECT_EQ(row.used(t.worker_), 0);
  }
}

}  // namespace
}  // namespace qv
