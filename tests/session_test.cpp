// Whole sessions on the virtual clock against the simulated handset: every way a
// session ends, the port search, and the AT dialogue's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "protocol/packet.h"
#include "res/string_table.h"
#include "session/timers.h"
#include "support/session_fixture.h"

namespace qv {
namespace sim {
void PrintTo(const Command& c, std::ostream* out) {
  *out << "{" << c.at_ms << " ms, " << c.baud << ", \"" << c.line << "\"}";
}
}  // namespace sim
namespace {

using sim::CablePull;
using sim::Command;
using sim::HandsetConfig;

class SessionTest : public test::SessionFixture {
 public:
  void Upgrade(LPARAM options = 0) {
    PostToWorker(WM_USER_START_UPGRADE, options);
    RunToEnd();
  }
  void DeviceCheck() {
    PostToWorker(WM_USER_START_DEVICE_CHECK, 0);
    RunToEnd();
  }
  // A port chosen by hand, as the port setup dialog does.
  void ChoosePort(const std::string& port, const std::string& baud) {
    front_.QueuePortSetup(PortSetupChoice{port, baud});
    PostToWorker(WM_USER_PORT_SETUP, 0);
    loop_.RunUntilIdle();
  }
  const sim::Report& Report(std::size_t i = 0) { return handsets_[i]->model().report(); }
  std::vector<LPARAM> Boxes() const {
    std::vector<LPARAM> out;
    for (const auto& m : front_.messages(WM_USER_BTN_CTRL)) {
      if (m.wparam == BTN_ENABLE && m.lparam != 0) out.push_back(m.lparam);
    }
    return out;
  }
  // The time the handset heard `command` for the n-th time (0-based).
  std::int64_t HeardAt(const std::string& command, int n = 0) {
    for (const auto& c : Report().commands) {
      if (c.line == command && n-- == 0) return c.at_ms;
    }
    return -1;
  }
  int Heard(const std::string& command) {
    int count = 0;
    for (const auto& c : Report().commands) count += c.line == command;
    return count;
  }
  // What the handset heard from the first `from` on, timed from that moment.
  std::vector<sim::Command> HeardFrom(const std::string& from, std::size_t handset = 0) {
    const auto& all = Report(handset).commands;
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.line == from; });
    std::vector<sim::Command> out(it, all.end());
    for (auto& c : out) c.at_ms -= it->at_ms;
    return out;
  }
  std::vector<LPARAM> Statuses() const {
    std::vector<LPARAM> out;
    for (const auto& m : front_.messages(WM_USER_STATIC_LOG_CTRL)) out.push_back(m.lparam);
    return out;
  }
};

// A fresh session inside a test, for tables of whole sessions.
struct FreshSession : SessionTest {
  void TestBody() override {}
};

// ---- Every way a session ends ----

TEST_F(SessionTest, SuccessSendsTheStackAreaWhenTheBootloadersMatch) {
  AddHandset("ttyUSB0");
  Upgrade();
  ASSERT_TRUE(Succeeded());
  EXPECT_EQ(EndString(), 0);
  EXPECT_EQ(Report().mode, 0);
  EXPECT_EQ(Report().area_size, image_.size() - 131072);
  EXPECT_TRUE(Report().flash_matches);
  EXPECT_EQ(handsets_[0]->model().flash(), test::Bytes(image_.begin() + 131072, image_.end()));
  // The port is closed before the completion reaches the main window.
  const auto messages = front_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back().msg, WM_USER_END);
  EXPECT_EQ(messages[messages.size() - 2].msg, WM_USER_BTN_CTRL);
  ExpectIdle();
}

TEST_F(SessionTest, SuccessSendsTheWholeImageForANewerBootloader) {
  UseImage({.bsp = "S8MAAZ01234 V3.0.0"});
  AddHandset("ttyUSB0");
  Upgrade();
  ASSERT_TRUE(Succeeded());
  EXPECT_EQ(Report().mode, 1);
  EXPECT_EQ(handsets_[0]->model().flash(), image_);
  EXPECT_TRUE(Report().flash_matches);
  ExpectIdle();
}

TEST_F(SessionTest, AnEmergencyHandsetIsUpgradedWithoutTheMmiQuestion) {
  HandsetConfig config;
  config.faults.emergency = true;
  AddHandset("ttyUSB0", config);
  Upgrade();
  EXPECT_TRUE(Succeeded());
  EXPECT_EQ(Heard("AT+SYSVer"), 0);
  EXPECT_TRUE(Logged("Marlune QV EMERGENCY boot mode"));
}

TEST_F(SessionTest, SessionEnds) {
  struct Row {
    const char* cause;
    std::function<void(SessionTest&)> setup;
    std::function<void(SessionTest&)> run;
    LPARAM end_string;       // the Disconnect argument the main window is given
    std::string log;         // a line written on the way
  };
  auto upgrade = [](SessionTest& t) { t.Upgrade(); };
  auto with = [](std::function<void(HandsetConfig&)> change) {
    return [change](SessionTest& t) {
      HandsetConfig c;
      change(c);
      t.AddHandset("ttyUSB0", c);
    };
  };
  const Row rows[] = {
      {"no handset found", [](SessionTest&) {}, upgrade, 0, "ventra_count = [0]\n"},
      {"two handsets found",
       [](SessionTest& t) {
         t.AddHandset("ttyUSB0");
         t.AddHandset("ttyUSB1");
       },
       upgrade, 0, "ventra_count = [2]\n"},
      {"ten connections without an answer",
       [](SessionTest& t) {
         HandsetConfig c;
         c.faults.silent = true;
         t.AddHandset("ttyUSB0", c);
         t.ChoosePort("ttyUSB0", "115200");
       },
       upgrade, IDS_CONNECTION_FAILED, "AT reTranmit Counter overflow\n"},
      {"eleven USB-reset events",
       with([](HandsetConfig& c) { c.reset_ms = 60000; }),
       [](SessionTest& t) {
         t.PostToWorker(WM_USER_START_UPGRADE, 0);
         while (t.worker_.fields().m_nAtStep != 11 && t.loop_.AdvanceToNextTimer()) {
         }
         for (int i = 0; i < 11; ++i) {
           PostMessage(t.worker_.hwnd(), WM_USER_COM_NOTIFY, WM_COM_EVENT_ERROR, 5);
         }
         t.RunToEnd();
       },
       IDS_UPGRADE_FAILED_REBOOT, "mpu_reset detect, retry [ttyUSB0] port open [460800]\n"},
      {"the policy refuses", with([](HandsetConfig& c) { c.mmi = "1.9_XX_MRL_Jan 15 2024 12:34:56"; }),
       upgrade, 0, "@@check_mmi_version false\n"},
      {"the boot loader never answers",
       with([](HandsetConfig& c) {
         c.faults.no_upapp = true;
         c.faults.usb_resets = 0;
       }),
       upgrade, IDS_UPGRADE_FAILED_REBOOT, "IDT_BOOT_LOADER_TIMER_TEMP timer kill\n"},
      {"the cable is pulled mid-transfer",
       with([](HandsetConfig& c) { c.faults.cable_pull = CablePull::kMidTransfer; }), upgrade, 0,
       "Connection Cable is deleted\r\n"},
      {"the transfer gives up",
       with([](HandsetConfig& c) {
         c.faults.drop_segment = 1;
         c.faults.drop_count = 6;
       }),
       upgrade, IDS_UPGRADE_FAILED_REBOOT, "reTransmission count Full = [5], segment:1\n"},
      {"the setup echoes the wrong mode", with([](HandsetConfig& c) { c.faults.wrong_mode_echo = true; }),
       upgrade, 0, "setup response에서 잘못된 mode 값이 왔다!!\n"},
      {"the archive entry cannot be extracted",
       [](SessionTest& t) {
         t.AddHandset("ttyUSB0");
         const std::string zip = t.dir_ / "broken.stf";
         test::WriteZip(zip, {{"SOCQV_image.bin", t.image_}});
         test::Bytes b = test::ReadFile(zip);
         for (std::size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) b[i] ^= 0x5A;
         test::WriteFile(zip, b);
         t.worker_.image().path = zip;
       },
       upgrade, IDS_WRONG_IMAGE_99, "Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[200]\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    FreshSession t;
    row.setup(t);
    row.run(t);
    EXPECT_EQ(t.EndString(), row.end_string);
    EXPECT_FALSE(t.Succeeded());
    EXPECT_TRUE(t.Logged(row.log)) << row.log;
    if (!t.handsets_.empty()) {
      EXPECT_FALSE(t.Report().finished);
    }
    t.ExpectIdle();
  }
}

TEST_F(SessionTest, ACablePulledShowsTheWarning) {
  HandsetConfig c;
  c.faults.cable_pull = CablePull::kAtSetup;
  AddHandset("ttyUSB0", c);
  Upgrade();
  ASSERT_FALSE(front_.boxes().empty());
  EXPECT_EQ(front_.boxes()[0].text, "Cable connection lost!\n Turn off and on modem and Retry again");
  EXPECT_TRUE(front_.boxes()[0].detached);
  EXPECT_EQ(EndString(), 0);
}

TEST_F(SessionTest, DeviceChecks) {
  // None: nothing reaches the main window but the count.
  DeviceCheck();
  auto counts = front_.messages(WM_USER_DEVICE_COUNT);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].wparam, 0u);
  EXPECT_TRUE(front_.messages(WM_USER_BTN_CTRL).empty());
  EXPECT_TRUE(Logged("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[-1]"));
}

TEST_F(SessionTest, ADeviceCheckCountsSeveralHandsets) {
  AddHandset("ttyUSB0");
  AddHandset("ttyUSB1");
  DeviceCheck();
  const auto counts = front_.messages(WM_USER_DEVICE_COUNT);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].wparam, 2u);
  EXPECT_EQ(EndString(), 0);
}

// ---- The search ----

TEST_F(SessionTest, OneCandidateIsTriedSixTimesAlternatingTheRate) {
  HandsetConfig c;
  c.bauds = {115200};  // answers only at 115200
  AddHandset("ttyUSB0", c);
  DeviceCheck();
  std::vector<std::string> rates;
  for (const auto& line : Logs()) {
    if (line.starts_with("115200 = ") || line.starts_with("460800 = ")) rates.push_back(line.substr(0, 6));
  }
  EXPECT_EQ(rates, (std::vector<std::string>{"115200", "460800", "115200", "460800", "115200", "460800"}));
  EXPECT_EQ(handsets_[0]->device().opens(), 6);
  // An answered attempt costs the pause after its close (400 ms); one at a rate the
  // handset does not hear costs the wait for its answer (500 ms) as well.
  EXPECT_EQ(HeardFrom("AT+CEXT=1"), (std::vector<Command>{{0, 115200, "AT+CEXT=1"},
                                                          {0, 115200, "at+hwver"},
                                                          {1300, 115200, "AT+CEXT=1"},
                                                          {1300, 115200, "at+hwver"},
                                                          {2600, 115200, "AT+CEXT=1"},
                                                          {2600, 115200, "at+hwver"}}));
  EXPECT_EQ(Statuses(), std::vector<LPARAM>{IDS_INIT_IN_PROGRESS});
  const auto counts = front_.messages(WM_USER_DEVICE_COUNT);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].wparam, 1u);
  // The handset is known, the worker idle with the port closed.
  EXPECT_TRUE(worker_.fields().single_handset_found);
  EXPECT_TRUE(worker_.fields().m_bUpgradePart);
  EXPECT_EQ(worker_.fields().m_strPortName, "ttyUSB0");
  EXPECT_EQ(worker_.fields().m_nBaudRate, 115200);
  EXPECT_FALSE(worker_.com().IsOpen());
}

TEST_F(SessionTest, AHandsetAnsweringAtBothRatesEndsAt460800) {
  AddHandset("ttyUSB0");
  DeviceCheck();
  EXPECT_EQ(worker_.fields().m_nBaudRate, 460800);
  EXPECT_EQ(worker_.discovery().m_portList[0].nBaud, 460800);
  // Each rate with its own probe, one attempt every 400 ms (the pause after a close).
  std::vector<Command> expected;
  for (int k = 0; k < 6; ++k) {
    const int baud = k % 2 == 0 ? 115200 : 460800;
    expected.push_back({400 * k, baud, baud == 115200 ? "AT+CEXT=1" : "AT"});
    expected.push_back({400 * k, baud, "at+hwver"});
  }
  EXPECT_EQ(HeardFrom("AT+CEXT=1"), expected);
}

TEST_F(SessionTest, AfterADeviceCheckTheUpgradeSearchesAgainAndSucceeds) {
  AddHandset("ttyUSB0");
  DeviceCheck();
  front_.Clear();
  Upgrade();
  EXPECT_TRUE(Succeeded());
  EXPECT_EQ(handsets_[0]->device().opens(), 6 + 6 + 2);  // two searches, the session, the reopen
}

// ---- The AT dialogue ----

TEST_F(SessionTest, AnErrorToTheProbeIsAnsweredWithAT) {
  HandsetConfig c;
  c.bauds = {115200};  // "AT" can only be the repeat: the 460800 probe is not heard
  c.faults.error_to_probe = true;
  AddHandset("ttyUSB0", c);
  Upgrade();
  EXPECT_TRUE(Succeeded());
  // On the same open, at once: the next attempt would come 900 ms later.
  const auto heard = HeardFrom("AT+CEXT=1");
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(std::vector<Command>(heard.begin(), heard.begin() + 3),
            (std::vector<Command>{{0, 115200, "AT+CEXT=1"}, {0, 115200, "AT"}, {0, 115200, "at+hwver"}}));
}

TEST_F(SessionTest, AnUnansweredSessionPortIsReopenedAtItsPace) {
  HandsetConfig c;
  c.replies["AT+CEXT=1"] = "";  // hears the probe, never answers it
  AddHandset("ttyUSB0", c);
  ChoosePort("ttyUSB0", "115200");
  Upgrade();
  EXPECT_EQ(EndString(), IDS_CONNECTION_FAILED);
  // Each open waits 1000 ms for the dialogue, then 400 ms after its close.
  std::vector<Command> expected;
  for (int i = 0; i < 10; ++i) expected.push_back({1400 * i, 115200, "AT+CEXT=1"});
  EXPECT_EQ(HeardFrom("AT+CEXT=1"), expected);
}

TEST_F(SessionTest, TheLineFollowsTheHandsetIntoItsBootLoaderAt460800) {
  // The firmware answers only at 115200 and the boot loader hears only 460800, so a
  // command at the wrong rate is lost and shows as a late or missing line here.
  struct Row {
    const char* name;
    void (*change)(HandsetConfig&);
    std::vector<Command> heard;  // from the download command on
  };
  const Row rows[] = {
      // Switched after the command's OK; the reopen after the USB reset (the first
      // open fails while the device is away: 1000 ms, then 400 ms) is at 460800.
      {"the OK, then the USB reset", [](HandsetConfig&) {},
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {1450, 460800, "AT+UPAPP"}, {1450, 460800, "AT+UPGRADE"}}},
      // The OK is lost and the handset restarts on the bus: the boot loader timer's
      // expiry switches the line before it asks again.
      {"no OK, no USB reset",
       [](HandsetConfig& c) {
         c.faults.usb_resets = 0;
         c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
         c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56\r\n";  // no OK
       },
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {3000, 460800, "AT+UPAPP"}, {3000, 460800, "AT+UPGRADE"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshSession t;
    HandsetConfig c;
    c.bauds = {115200};
    row.change(c);
    t.AddHandset("ttyUSB0", c);
    t.Upgrade();
    EXPECT_TRUE(t.Succeeded());
    EXPECT_TRUE(t.Report().flash_matches);  // the packets, too, were heard at 460800
    EXPECT_EQ(t.HeardFrom("AT+MMI=\"USB_DOWNLOAD\""), row.heard);
  }
}

TEST_F(SessionTest, OkInStepOneIsAFailedHardwareReply) {
  HandsetConfig c;
  c.replies["at+hwver"] = "OK\r\n+HWVER: S8MAAZ01234 V2.1.0\r\nOK\r\n";
  AddHandset("ttyUSB0", c);
  DeviceCheck();
  EXPECT_TRUE(Logged("AT+HWVER response ERROR"));
  // The real reply came too late: no candidate was marked.
  EXPECT_EQ(front_.messages(WM_USER_DEVICE_COUNT).at(0).wparam, 0u);
}

TEST_F(SessionTest, AnOkAfterTheMmiReplyConfirmsTheDownloadCommand) {
  HandsetConfig c;
  c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";  // only the OK that follows the MMI reply is there
  AddHandset("ttyUSB0", c);
  Upgrade();
  EXPECT_TRUE(Succeeded());
}

TEST_F(SessionTest, UpappAlreadyInStepTenSkipsTheReset) {
  HandsetConfig c;
  c.faults.usb_resets = 0;
  c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "+UPAPP\r\n";
  AddHandset("ttyUSB0", c);
  Upgrade();
  EXPECT_TRUE(Succeeded());
  EXPECT_EQ(Heard("AT+UPAPP"), 0);
}

TEST_F(SessionTest, AnErrorToUpgradeWaitsASecondAndAsksAgain) {
  HandsetConfig c;
  c.faults.error_to_upgrade_once = true;
  AddHandset("ttyUSB0", c);
  Upgrade();
  EXPECT_TRUE(Succeeded());
  ASSERT_EQ(Heard("AT+UPGRADE"), 2);
  EXPECT_EQ(HeardAt("AT+UPGRADE", 1) - HeardAt("AT+UPGRADE", 0), 1000);
}

TEST_F(SessionTest, ABootLoaderThatNeverAnswersEndsAfterFourRetries) {
  HandsetConfig c;
  c.faults.no_upapp = true;
  c.faults.usb_resets = 0;
  AddHandset("ttyUSB0", c);
  Upgrade();
  const std::int64_t download = HeardAt("AT+MMI=\"USB_DOWNLOAD\"");
  ASSERT_GE(download, 0);
  EXPECT_EQ(Heard("AT+UPAPP"), 4);
  EXPECT_EQ(clock_.NowMs() - download, 3000 + 4 * 15000);
  EXPECT_EQ(EndString(), IDS_UPGRADE_FAILED_REBOOT);
}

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
  EXPECT_EQ(worker_.fields().m_nMpuResetRetry, 0);  // reset by the end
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
       [](CUpgradeWorker& w) { return w.fields().m_nBootLoaderRetry; }},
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

TEST_F(SessionTest, AnImageBuildTimeAfterItsDatesZeroByteIsRead) {
  // Builds store the date and the time as two C strings.
  using namespace std::string_literals;
  struct Case {
    LRESULT answer;
    bool succeeds;
  };
  for (const Case c : {Case{IDYES, true}, Case{IDNO, false}}) {
    FreshSession t;
    t.UseImage({.mmi = " SOCQV_1.04_REL_MRL_QV01 Jan 15 2013\0" "10:20:30"s});
    HandsetConfig h;
    h.mmi = "1.04_XX_MRL_Jan 15 2013 10:20:30";
    t.AddHandset("ttyUSB0", h);
    t.front_.AnswerSend(WM_USER_QUESTION, c.answer);
    t.Upgrade();
    const auto questions = t.front_.messages(WM_USER_QUESTION);
    ASSERT_EQ(questions.size(), 1u) << c.answer;
    EXPECT_EQ(questions[0].lparam, IDS_SAME_VERSION_QUESTION);
    EXPECT_EQ(t.Boxes(), std::vector<LPARAM>{});  // not refused as older
    EXPECT_EQ(t.Succeeded(), c.succeeds);
    EXPECT_EQ(t.Report().flash_matches, c.succeeds);
  }
}

TEST_F(SessionTest, RepeatsWithoutProgressAreBounded) {
  {
    HandsetConfig c;
    c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI 1.2.3_XX\r\n";  // two dots: unparsable
    AddHandset("ttyUSB0", c);
    Upgrade();
    EXPECT_EQ(Heard("AT+SYSVer"), 11);
    EXPECT_EQ(EndString(), IDS_UPGRADE_FAILED_REBOOT);
    EXPECT_TRUE(Logged("no usable answer to AT+SYSVer after 10 repetitions, giving up"));
    ExpectIdle();
  }
  FreshSession t;
  HandsetConfig c;
  c.replies["AT+UPGRADE"] = "ERROR\r\n";
  t.AddHandset("ttyUSB0", c);
  t.Upgrade();
  EXPECT_EQ(t.Heard("AT+UPGRADE"), 11);
  EXPECT_EQ(t.EndString(), IDS_UPGRADE_FAILED_REBOOT);
  EXPECT_TRUE(t.Logged("AT+UPGRADE refused 10 times, giving up"));
}

TEST_F(SessionTest, ManualPortIsUsedOnceAndSkipsTheSearch) {
  AddHandset("ttyUSB0");
  ChoosePort("ttyUSB0", "460800");
  Upgrade();
  EXPECT_TRUE(Succeeded());
  EXPECT_EQ(handsets_[0]->device().opens(), 2);  // the session and its reopen
  EXPECT_FALSE(worker_.fields().m_bManualPort);
}

TEST_F(SessionTest, ProgressAndStatusMessages) {
  AddHandset("ttyUSB0");
  Upgrade();
  ASSERT_TRUE(Succeeded());
  const auto setups = front_.messages(WM_USER_PROG_SETUP);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].wparam, 1u);
  EXPECT_EQ(setups[0].lparam, CHECK_COM_PORT_PART);
  EXPECT_EQ(setups[1].lparam, UPGRADE_PART);
  // The search's status, then one for each of its six attempts and its evaluation,
  // then the transfer's.
  std::vector<LPARAM> statuses{IDS_INIT_IN_PROGRESS};
  statuses.insert(statuses.end(), 7, 203);
  statuses.push_back(IDS_UPGRADE_IN_PROGRESS);
  EXPECT_EQ(Statuses(), statuses);
  EXPECT_EQ(front_.messages(WM_USER_BTN_CTRL).front(), (test::MainMessage{WM_USER_BTN_CTRL, 0, 0, false}));
}

}  // namespace
}  // namespace qv
