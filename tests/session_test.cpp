// Whole sessions on the virtual clock against the simulated handset: every way a
// session ends, the port search, and the AT dialogue's edge cases.
#include "session_test_fixture.h"

namespace qv {
namespace {

using sim::CablePull;
using sim::Command;
using sim::HandsetConfig;
using test::FreshSession;
using test::SessionTest;

// ---- Every way a session ends ----

TEST_F(SessionTest, SuccessSendsTheStackAreaWhenTheBootloadersMatch) {
  AddHandset("ttyUSB0");
  Upgrade();
  ASSERT_TRUE(Succeeded());
  // The log shows the session's timers in amber by name, and nothing else in amber: one
  // probe timer per search attempt, one response timer per frame sent, and at the end
  // every timer killed in a fixed order (the finish's own kill follows the end).
  const auto lines = book_.Lines();
  const auto texts = Logs();
  std::vector<std::string> timers;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool timer = texts[i].ends_with(" timer set\n") || texts[i].ends_with(" timer kill\n");
    EXPECT_EQ(lines[i].colour == kAmber, timer) << texts[i];
    if (timer) timers.push_back(texts[i]);
  }
  auto count = [&](const std::string& line) {
    return std::count(timers.begin(), timers.end(), line);
  };
  EXPECT_EQ(count("IDT_PORT_SEARCH timer set\n"), 6);
  EXPECT_EQ(count("IDT_SETUP_RESPONSE timer set\n"), 1);
  EXPECT_EQ(count("IDT_WRITE_RESPONSE timer set\n"), 3);
  EXPECT_EQ(count("IDT_FINISH_RESPONSE timer set\n"), 1);
  const std::vector<std::string> end = {
      "IDT_BOOT_LOADER_TIMER_TEMP timer kill\n", "IDT_CONNECT_RESPONSE timer kill\n",
      "IDT_WAIT_COM_RESTORE timer kill\n",       "IDT_SETUP_RESPONSE timer kill\n",
      "IDT_WRITE_RESPONSE timer kill\n",         "IDT_PORT_SEARCH timer kill\n",
      "IDT_FINISH_RESPONSE timer kill\n",        "IDT_FINISH_RESPONSE timer kill\n"};
  ASSERT_GE(timers.size(), end.size());
  EXPECT_EQ(std::vector<std::string>(timers.end() - 8, timers.end()), end);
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
         while (t.worker_.fields().m_nAtStep != AtStep::kRestart && t.loop_.AdvanceToNextTimer()) {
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

TEST_F(SessionTest, ACablePulledShowsTheWarningAndThePortReadsNoMore) {
  HandsetConfig c;
  c.faults.cable_pull = CablePull::kAtSetup;
  auto& handset = AddHandset("ttyUSB0", c);
  // What the handset still sends once the loss is known is not read any more: the
  // port stops for good before the warning shows.
  int read_after_loss = -1;
  front_.on_detached_box = [&] {
    const int before = worker_.com().ring().Count();
    handset.device().Send("OK\r\n");
    read_after_loss = worker_.com().ring().Count() - before;
  };
  Upgrade();
  ASSERT_EQ(front_.boxes().size(), 1u);
  EXPECT_EQ(front_.boxes()[0].text, "Cable connection lost!\n Turn off and on modem and Retry again");
  EXPECT_EQ(front_.boxes()[0].caption, "Warning");
  EXPECT_TRUE(front_.boxes()[0].detached);  // the worker does not wait for it
  EXPECT_EQ(read_after_loss, 0);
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
      // The OK, and the handset restarts without leaving the bus: no reopen sets the
      // rate, so the line itself was switched at the OK.
      {"the OK, no USB reset", [](HandsetConfig& c) { c.faults.usb_resets = 0; },
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {3000, 460800, "AT+UPAPP"}, {3000, 460800, "AT+UPGRADE"}}},
      // The OK is lost and the handset restarts on the bus: the boot loader timer's
      // expiry switches the line before it asks again.
      {"no OK, no USB reset",
       [](HandsetConfig& c) {
         c.faults.usb_resets = 0;
         c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
         c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56\r\n";  // no OK
       },
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {3000, 460800, "AT+UPAPP"}, {3000, 460800, "AT+UPGRADE"}}},
      // The handset restarts with its OK, on its own clock: the OK was read but the
      // device is gone when the line's rate is changed, which closes the port.
      {"the OK read, the device gone at the rate change",
       [](HandsetConfig& c) { c.restart_after_ok_ms = 0; },
       // (500 ms of that between the change's two tries)
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {1900, 460800, "AT+UPAPP"}, {1900, 460800, "AT+UPGRADE"}}},
      // The OK went with the device (the machine was busy): the vanish after the
      // download command is the restart the command asked for.
      {"the OK gone with the device",
       [](HandsetConfig& c) {
         c.restart_after_ok_ms = 0;
         c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
         c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56\r\n";  // no OK
       },
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {1400, 460800, "AT+UPAPP"}, {1400, 460800, "AT+UPGRADE"}}},
      // Gone after the command without taking it, back in its AT firmware: no "+UPAPP"
      // at 460800, so the dialogue starts over at 115200 and the second command works.
      {"gone after the command, back in the AT firmware",
       [](HandsetConfig& c) {
         c.restart_after_ok_ms = 0;
         c.faults.first_reset_to_firmware = true;
         c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
         c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56\r\n";
       },
       {{0, 115200, "AT+MMI=\"USB_DOWNLOAD\""}, {16400, 115200, "AT+CEXT=1"}, {16400, 115200, "at+hwver"},
        {16400, 115200, "at+ggmr"}, {16400, 115200, "AT+SYSVer"}, {16400, 115200, "AT+MMI=\"USB_DOWNLOAD\""},
        {17800, 460800, "AT+UPAPP"}, {17800, 460800, "AT+UPGRADE"}}},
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
