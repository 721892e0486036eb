// Sessions after sessions on the same worker, on the virtual clock: what an ending
// leaves behind (queued reports, a port chosen after an end) and budgets that every
// session gets whole again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <tuple>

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
  while (worker_.fields().m_nAtStep != AtStep::kRestart && loop_.AdvanceToNextTimer()) {
  }
  ASSERT_EQ(worker_.fields().m_nAtStep, AtStep::kRestart);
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

TEST_F(SessionTest, TwelveUpgradesInARowOnOneWorkerAllSucceed) {
  // Each upgrade spends some of the session's budgets (a reconnect and a reopen after the
  // handset's restart): a station upgrading handset after handset must get them whole
  // every time.
  auto& handset = AddHandset("ttyUSB0");
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    front_.Clear();
    Upgrade();
    ASSERT_TRUE(Succeeded());
    EXPECT_EQ(handset.model().report().matching_finishes, i);
    ExpectIdle();
  }
}

// What a session shows from outside: whether it succeeded, what the main window was
// told, what its handset heard (timed from the session's start) and was sent, and the
// segment dumps it left.
struct Outcome {
  bool succeeded = false;
  std::vector<test::MainMessage> messages;
  std::vector<Command> heard;
  std::map<char, int> frames;
  std::size_t dumps = 0;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << (o.succeeded ? "succeeded" : "did not succeed") << "; to the main window:";
  for (const auto& m : o.messages) {
    *out << " " << m.msg << "(" << m.wparam << "," << m.lparam << ")";
  }
  *out << "; heard:";
  for (const auto& c : o.heard) *out << " {" << c.at_ms << ", " << c.baud << ", " << c.line << "}";
  *out << "; frames:";
  for (const auto& [cmd, n] : o.frames) *out << " " << cmd << " " << n;
  *out << "; " << o.dumps << " dumps";
}

// What the idle worker still holds that a session reset would have cleared: the
// session fields that do not outlive a session, the search's counters and adapter, what
// was read from the handset, the candidate list.
auto Carried(CUpgradeWorker& w) {
  const SessionFields& f = w.fields();
  const PortSearch& s = w.search();
  const VersionRecords& v = w.versions();
  return std::make_tuple(f.m_bUpgradeRequested, f.m_bDeviceCheck, f.m_bUpgradePart,
                         f.m_bManualPort, f.m_bDumpSegments, f.m_bDownloadPhase,
                         f.m_nCurConnectRetry, s.m_nAtRetransmit, s.m_nMpuResetRetry,
                         s.m_strAdapter, s.m_nAdapterRenames, v.target_bsp.valid,
                         v.target_stack.valid, v.target_mmi.valid, w.discovery().m_portList.size());
}

// Two sessions on one worker: however the first ends, the second does what it does on a
// fresh worker, message for message and command for command.
TEST_F(SessionTest, ASecondSessionBehavesAsOnAFreshWorker) {
  struct Row {
    const char* first_ends;
    std::function<void(SessionTest&)> first;
    bool first_ends_idle;  // through the session end (a device check that finds one does not)
    std::string port;      // the second session's handset, added unless already there
    HandsetConfig handset;
    std::function<void(SessionTest&)> second;
    std::function<void(const Outcome&)> check;  // what the second session is
  };
  HandsetConfig unreadable;  // its hardware version cannot be read
  unreadable.replies["at+hwver"] = "ERROR\r\nOK\r\n";
  auto device_check = [](SessionTest& t) { t.DeviceCheck(); };
  auto counted = [](WPARAM n) {
    return [n](const Outcome& o) {
      std::vector<WPARAM> counts;
      for (const auto& m : o.messages) {
        if (m.msg == WM_USER_DEVICE_COUNT) counts.push_back(m.wparam);
      }
      EXPECT_EQ(counts, std::vector<WPARAM>{n});
    };
  };
  auto dev_upgrade = [](SessionTest& t) {
    t.PostToWorker(WM_USER_DEV_MODE, DEV_MODE_ON);  // development mode outlives a session
    t.Upgrade();
  };
  const Row rows[] = {
      {"a device check that found the handset",
       [](SessionTest& t) {
         t.AddHandset("ttyUSB0");
         t.DeviceCheck();
       },
       false, "ttyUSB0", {}, device_check, counted(1)},
      {"a device check that found none",
       [](SessionTest& t) { t.DeviceCheck(); }, true, "ttyUSB0", {}, device_check, counted(1)},
      // Refused for the handset's unknown hardware, not upgraded on the record of the
      // handset before it.
      {"an upgrade whose handset did not come back from its restart",
       [](SessionTest& t) {
         HandsetConfig away;
         away.reset_ms = 600000;
         t.AddHandset("ttyUSB0", away);
         t.Upgrade();
         EXPECT_EQ(t.EndString(), IDS_CONNECTION_FAILED);
       },
       true, "ttyUSB1", unreadable,
       [](SessionTest& t) {
         t.ChoosePort("ttyUSB1", "115200");
         t.Upgrade();
       },
       [](const Outcome& o) {
         EXPECT_FALSE(o.succeeded);
         const test::MainMessage refusal{WM_USER_BTN_CTRL, BTN_ENABLE, IDS_MISMATCH_64, false};
         EXPECT_NE(std::find(o.messages.begin(), o.messages.end(), refusal), o.messages.end());
         EXPECT_EQ(o.frames.count(static_cast<char>(CMD_SETUP)), 0u);
       }},
      {"an upgrade in development mode with the segment dumps on",
       [](SessionTest& t) {
         t.PostToWorker(WM_USER_DEV_MODE, DEV_MODE_ON);
         t.PostToWorker(WM_USER_LOG_VIEW, DUMP_TOGGLE);
         t.AddHandset("ttyUSB0");
         t.Upgrade();
         ASSERT_TRUE(t.Succeeded());
         EXPECT_FALSE(std::filesystem::is_empty(t.dir_ / "dumps"));
       },
       true, "ttyUSB0", {}, dev_upgrade,
       [](const Outcome& o) {
         EXPECT_TRUE(o.succeeded);
         EXPECT_EQ(o.dumps, 0u);
       }},
  };
  // The second session of `t` on the handset at `port`.
  auto second = [](SessionTest& t, const Row& row) {
    sim::MemoryHandset* handset = nullptr;
    for (const auto& h : t.handsets_) {
      if (&h->device() == t.backend_.Find(row.port)) handset = h.get();
    }
    if (handset == nullptr) handset = &t.AddHandset(row.port, row.handset);
    namespace fs = std::filesystem;
    fs::remove_all(t.dir_ / "dumps");
    fs::create_directory(t.dir_ / "dumps");
    t.front_.Clear();
    const sim::Report before = handset->model().report();
    const std::int64_t start = t.clock_.NowMs();
    row.second(t);
    Outcome o;
    o.succeeded = t.Succeeded();
    for (auto m : t.front_.messages()) {
      if (m.msg == WM_USER_PORT_SELECTED) m.wparam = m.lparam = 0;  // the worker's own fields
      o.messages.push_back(m);
    }
    const sim::Report& after = handset->model().report();
    for (std::size_t i = before.commands.size(); i < after.commands.size(); ++i) {
      Command c = after.commands[i];
      c.at_ms -= start;
      o.heard.push_back(c);
    }
    for (const auto& [cmd, n] : after.frames) {
      const auto was = before.frames.find(cmd);
      const int sent = n - (was == before.frames.end() ? 0 : was->second);
      if (sent > 0) o.frames[cmd] = sent;
    }
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.dir_ / "dumps")) ++o.dumps;
    return o;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first_ends);
    FreshSession used, fresh;
    used.worker_.engine().SetDumpFolder(used.dir_ / "dumps");
    fresh.worker_.engine().SetDumpFolder(fresh.dir_ / "dumps");
    std::filesystem::create_directory(used.dir_ / "dumps");
    row.first(used);
    if (row.first_ends_idle) {
      used.ExpectIdle();
      EXPECT_EQ(Carried(used.worker_), Carried(fresh.worker_));
    }
    const Outcome again = second(used, row);
    const Outcome first_time = second(fresh, row);
    EXPECT_EQ(again, first_time);
    row.check(first_time);
  }
}

TEST_F(SessionTest, ResetReportsQueuedBehindTheEndReachNoPortAndNoLaterSession) {
  // A long port name: the search's candidate list, emptied by the end, would be read
  // past its end here if a late report still reached the search.
  const std::string port = "ttyUSB_cable_of_the_workbench0";
  HandsetConfig c;
  c.reset_ms = 60000;  // the handset stays away
  AddHandset(port, c);
  PostToWorker(WM_USER_START_UPGRADE, 0);
  while (worker_.fields().m_nAtStep != AtStep::kRestart && loop_.AdvanceToNextTimer()) {
  }
  ASSERT_EQ(worker_.fields().m_nAtStep, AtStep::kRestart);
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
  EXPECT_EQ(worker_.fields().m_nAtStep, AtStep::kProbe);
  EXPECT_TRUE(front_.messages(WM_USER_DEVICE_COUNT).empty());
  ExpectIdle();
}

TEST_F(SessionTest, APortChosenAfterAnEndInStepElevenStartsWithTheProbe) {
  HandsetConfig away;
  away.reset_ms = 600000;  // gone after its USB reset: every reopen fails
  AddHandset("ttyUSB0", away);
  Upgrade();
  ASSERT_EQ(EndString(), IDS_CONNECTION_FAILED);
  EXPECT_EQ(worker_.fields().m_nAtStep, AtStep::kProbe);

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

// The port a handset answered at is saved once the session has ended, never while its
// timers run: a profile another process holds (or a slow disk) delays only the end.
TEST_F(SessionTest, ThePortIsSavedAfterTheSessionNotWhileItsTimersRun) {
  AddHandset("ttyUSB0");
  const int held = ::open((profile_.path() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Upgrade();
  ASSERT_TRUE(Succeeded());
  const auto logs = Logs();
  std::vector<std::size_t> at;
  std::size_t end = logs.size();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (logs[i].starts_with("the port settings were not saved")) at.push_back(i);
    if (logs[i].starts_with("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE")) end = i;
  }
  ASSERT_EQ(at.size(), 1u) << "one save per session";
  EXPECT_GT(at[0], end) << "saved while the session ran";
  EXPECT_NE(logs[at[0]].find("another program kept the profile locked"), std::string::npos);
  ::close(held);
  front_.Clear();
  Upgrade();
  ASSERT_TRUE(Succeeded());
  EXPECT_EQ(profile_.GetString("COMPORT", "PORT"), "ttyUSB0");
}

}  // namespace
}  // namespace qv
