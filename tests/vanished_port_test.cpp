// A port whose device vanishes, on the virtual clock: outside the handset's restart
// it is a pulled cable; during the restart it is the USB reset, after which the
// handset may come back under another name of the same adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "res/string_table.h"
#include "session/timers.h"
#include "support/session_fixture.h"

namespace qv {
namespace {

using sim::HandsetConfig;

constexpr const char* kCableLost = "Cable connection lost!\n Turn off and on modem and Retry again";

class VanishedPort : public test::SessionFixture {
 public:
  void TestBody() override {}

  // Starts an upgrade and runs it until `reached` holds (or nothing is left to do).
  void UpgradeUntil(const std::function<bool(CUpgradeWorker&)>& reached) {
    PostToWorker(WM_USER_START_UPGRADE, 0);
    loop_.RunUntilIdle();
    while (!reached(worker_) && loop_.AdvanceToNextTimer()) {
    }
    ASSERT_TRUE(reached(worker_));
  }
  void PostVanish(int times = 1) {
    for (int i = 0; i < times; ++i) {
      PostMessage(worker_.hwnd(), WM_USER_COM_NOTIFY, WM_COM_EVENT_ERROR, kDeviceVanished);
    }
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Logs()) n += line.starts_with(prefix);
    return n;
  }
};

TEST(VanishedPortTest, OutsideTheRestartItIsALostCableAndItsLaterReportsChangeNothing) {
  struct Row {
    const char* where;
    std::function<void(VanishedPort&)> vanish;
  };
  const Row rows[] = {
      {"mid-transfer, reported by the port",
       [](VanishedPort& t) {
         HandsetConfig c;
         c.faults.vanish_segment = 1;
         t.AddHandset("ttyUSB0", c);
         t.PostToWorker(WM_USER_START_UPGRADE, 0);
       }},
      {"in the AT dialogue, before the versions are known",
       [](VanishedPort& t) {
         HandsetConfig c;
         c.replies["AT+SYSVer"] = "";  // the dialogue waits at step 25
         t.AddHandset("ttyUSB0", c);
         t.UpgradeUntil(
             [](CUpgradeWorker& w) { return w.fields().m_bUpgradePart && w.fields().m_nAtStep == AtStep::kMmi; });
         t.handsets_[0]->device().Vanish();
       }},
      {"after the boot loader answered (step 12)",
       [](VanishedPort& t) {
         HandsetConfig c;
         c.replies["AT+UPGRADE"] = "";
         t.AddHandset("ttyUSB0", c);
         t.UpgradeUntil([](CUpgradeWorker& w) { return w.fields().m_nAtStep == AtStep::kUpgradeCommand; });
         t.PostVanish();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    VanishedPort t;
    row.vanish(t);
    t.RunToEnd();
    EXPECT_EQ(t.EndString(), 0);
    EXPECT_FALSE(t.Succeeded());
    ASSERT_EQ(t.front_.boxes().size(), 1u);
    EXPECT_EQ(t.front_.boxes()[0].text, kCableLost);
    EXPECT_TRUE(t.front_.boxes()[0].detached);
    EXPECT_EQ(t.Count("Connection Cable is deleted"), 1);
    EXPECT_FALSE(t.handsets_[0]->model().report().finished);
    t.ExpectIdle();

    // The port kept reporting until it was closed: a burst of those reports is
    // nothing new, not even a log line each.
    const std::size_t lines = t.Logs().size();
    const std::size_t messages = t.front_.messages().size();
    t.PostVanish(5);
    t.loop_.RunUntilIdle();
    EXPECT_EQ(t.Logs(lines), std::vector<std::string>{});
    EXPECT_EQ(t.front_.messages().size(), messages);
    EXPECT_EQ(t.front_.boxes().size(), 1u);
    EXPECT_EQ(t.loop_.ArmedTimerCount(), 0u);

    // The next session starts clean: the vanished port fails to open, the new cable
    // is found and upgraded.
    auto& next = t.AddHandset("ttyUSB1");
    t.front_.Clear();
    t.PostToWorker(WM_USER_START_UPGRADE, 0);
    t.RunToEnd();
    EXPECT_TRUE(t.Succeeded());
    EXPECT_TRUE(next.model().report().flash_matches);
    EXPECT_TRUE(t.front_.boxes().empty());
    t.ExpectIdle();
  }
}

// A candidate that goes while the search probes it (its DSR drops, then the port
// reports the vanished device) is one attempt without an answer: the search goes on
// and ends as searches do, a device check with its count.
TEST(VanishedPortTest, InTheSearchItIsAFailedAttempt) {
  struct Row {
    const char* what;
    bool upgrade;
    bool second_handset;  // a good handset on another cable
    int count;            // the device check's count
  };
  const Row rows[] = {
      {"device check, the only candidate", false, false, 0},
      {"device check, another adapter unplugged", false, true, 1},
      {"upgrade, another adapter unplugged while it searches", true, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VanishedPort t;
    HandsetConfig going;
    going.faults.silent = true;
    going.faults.vanish_at_line = row.upgrade ? 1 : 2;  // at the first or second probe
    t.AddHandset("ttyUSB0", going);
    if (row.second_handset) t.AddHandset("ttyUSB1");
    t.PostToWorker(row.upgrade ? WM_USER_START_UPGRADE : WM_USER_START_DEVICE_CHECK, 0);
    t.RunToEnd();

    EXPECT_EQ(t.Count("ttyUSB0 vanished while probed, attempt ended"), 1);
    EXPECT_EQ(t.Count("Connection Cable is deleted"), 0);
    EXPECT_TRUE(t.front_.boxes().empty());
    // Every attempt of the plan was made: the vanished port's later ones fail to open.
    EXPECT_EQ(t.Count("port search complete"), 1);
    EXPECT_EQ(t.Count("ttyUSB0 , baud[") - t.Count("ttyUSB0 , baud[115200] Port Open Success") -
                  t.Count("ttyUSB0 , baud[460800] Port Open Success"),
              row.upgrade ? 5 : 4);
    const auto counts = t.front_.messages(WM_USER_DEVICE_COUNT);
    if (row.upgrade) {
      EXPECT_TRUE(counts.empty());
      EXPECT_TRUE(t.Succeeded());
      EXPECT_TRUE(t.handsets_[1]->model().report().flash_matches);
    } else {
      ASSERT_EQ(counts.size(), 1u);
      EXPECT_EQ(counts[0].wparam, static_cast<WPARAM>(row.count));
    }
    t.ExpectIdle();
  }
}

TEST(VanishedPortTest, InTheRestartItIsStillTheUsbReset) {
  struct Row {
    const char* step;
    std::function<void(VanishedPort&)> vanish;
  };
  const Row rows[] = {
      {"step 10: the download command not yet confirmed",
       [](VanishedPort& t) {
         HandsetConfig c;
         // Without the OK after the version that the download command's answer
         // would be taken for, and without that answer: the dialogue stays at step 10.
         c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI " + c.mmi + "\r\n";
         c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
         c.faults.usb_resets = 0;
         // It is taken for the restart, and the boot loader is asked: it stays silent.
         c.faults.no_upapp = true;
         t.AddHandset("ttyUSB0", c);
         t.UpgradeUntil([](CUpgradeWorker& w) { return w.fields().m_nAtStep == AtStep::kDownloadCommand; });
         t.PostVanish();
         t.loop_.RunUntilIdle();
       }},
      {"step 11: the handset's own reset",
       [](VanishedPort& t) {
         HandsetConfig c;
         c.reset_ms = 600000;  // it stays away
         t.AddHandset("ttyUSB0", c);
         t.UpgradeUntil([](CUpgradeWorker& w) { return w.search().m_nMpuResetRetry == 1; });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    VanishedPort t;
    row.vanish(t);
    EXPECT_EQ(t.worker_.search().m_nMpuResetRetry, 1);
    EXPECT_EQ(t.Count("mpu_reset detect, retry [ttyUSB0] port open"), 1);
    EXPECT_EQ(t.Count("Connection Cable is deleted"), 0);
    EXPECT_TRUE(t.front_.boxes().empty());
    EXPECT_EQ(t.EndString(), -1);  // the session goes on
  }
}

// Registry text for the views after a USB reset: the serial-port map, a port in it, and
// an FTDI device key naming a port.
const std::string kPortMap = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
std::string MapEntry(const std::string& name) {
  return "\"\\\\Device\\\\" + name + "\"=\"" + name + "\"\n";
}
std::string FtdiKey(const std::string& key, const std::string& name) {
  return "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\" + key + "\\Device Parameters]\n" +
         "\"PortName\"=\"" + name + "\"\n";
}
constexpr const char* kAdapter = "VID_0403+PID_6001+ttyUSB0A";  // the fixture's cable

// The handset's adapter after its USB reset, as the refreshed registry shows it.
TEST(VanishedPortTest, AReopenByAVanishedNameFollowsTheAdapterOnlyToOneOtherPort) {
  const std::string adapter = kAdapter;
  struct Row {
    const char* registry_after_reset;
    std::string text;
    bool follows;
  };
  const Row rows[] = {
      {"the adapter under one new name",
       kPortMap + MapEntry("ttyUSB1") + FtdiKey(adapter + "\\0000", "ttyUSB1"), true},
      {"the adapter under two names",
       kPortMap + MapEntry("ttyUSB1") + MapEntry("ttyUSB2") +
           FtdiKey(adapter + "\\0000", "ttyUSB1") + FtdiKey(adapter + "\\0001", "ttyUSB2"),
       false},
      {"the new name belongs to another adapter",
       kPortMap + MapEntry("ttyUSB1") +
           FtdiKey("VID_0403+PID_6001+OTHERA\\0000", "ttyUSB1"),
       false},
      {"the adapter still under its old name (its node not re-created yet)",
       kPortMap + MapEntry("ttyUSB0") + FtdiKey(adapter + "\\0000", "ttyUSB0"), false},
  };
  // Only the last view still gives the old name to the adapter.
  const std::string still_ours = rows[3].registry_after_reset;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registry_after_reset);
    VanishedPort t;
    HandsetConfig away;
    away.reset_ms = 600000;  // the old name never comes back
    t.AddHandset("ttyUSB0", away);
    auto& renamed = t.backend_.AddPort("ttyUSB1");
    t.backend_.AddPort("ttyUSB2");
    t.UpgradeUntil([](CUpgradeWorker& w) { return w.fields().m_nAtStep == AtStep::kRestart; });
    t.registry_.Set(ParseRegistryText(row.text));
    t.RunToEnd();

    // The old name is tried only while the view still gives it to the adapter: Linux may
    // have given it to another handset that came back first.
    const auto logs = t.Logs();
    const auto first_fail =
        std::find(logs.begin(), logs.end(), "ttyUSB0 , baud[460800] Port Open fail err-code[2]\n");
    EXPECT_EQ(first_fail != logs.end(), still_ours == row.registry_after_reset);
    const auto followed = std::find(
        logs.begin(), logs.end(), "ttyUSB0 is gone; its adapter " + adapter +
                                      " came back as ttyUSB1, reopened there\n");
    EXPECT_EQ(followed != logs.end(), row.follows);
    if (row.follows) {
      EXPECT_EQ(t.worker_.fields().m_strPortName, "ttyUSB1");
      ASSERT_TRUE(t.front_.port_selected().has_value());
      EXPECT_EQ(*t.front_.port_selected(), (std::pair<std::string, int>{"ttyUSB1", 460800}));
      // Reopened as after the reset: straight to the boot loader's command.
      EXPECT_EQ(renamed.opens(), 1);
      EXPECT_TRUE(renamed.TakeWritten().starts_with("AT+UPAPP\r"));
      EXPECT_EQ(t.EndString(), IDS_UPGRADE_FAILED_REBOOT);  // this port never answers
    } else {
      EXPECT_EQ(renamed.opens(), 0);
      EXPECT_FALSE(t.front_.port_selected().has_value());
      EXPECT_EQ(t.EndString(), IDS_CONNECTION_FAILED);  // ten tries, none on a name not its own
    }
    t.ExpectIdle();
  }
}

// A station's handsets come back from their restarts under new names all day long: the
// limit on following a handset to its new name is a session's, not the worker's.
TEST(VanishedPortTest, EverySessionMayFollowItsAdapterAgain) {
  VanishedPort t;
  t.backend_.AddPort("ttyUSB1");  // the new name, where nothing answers
  for (int i = 1; i <= 11; ++i) {
    SCOPED_TRACE(i);
    // The handset back under its first name, plugged in anew.
    t.handsets_.clear();
    if (auto* first = t.backend_.Find("ttyUSB0")) first->Reappear();
    t.registry_text_ = kPortMap;
    t.devices_text_.clear();
    HandsetConfig away;
    away.reset_ms = 600000;  // the old name never comes back
    t.AddHandset("ttyUSB0", away);
    t.front_.Clear();
    t.UpgradeUntil([](CUpgradeWorker& w) { return w.fields().m_nAtStep == AtStep::kRestart; });
    t.registry_.Set(ParseRegistryText(kPortMap + MapEntry("ttyUSB1") +
                                      FtdiKey(std::string(kAdapter) + "\\0000", "ttyUSB1")));
    const std::size_t from = t.Logs().size();
    t.RunToEnd();
    EXPECT_TRUE(t.Logged(std::string("ttyUSB0 is gone; its adapter ") + kAdapter +
                             " came back as ttyUSB1, reopened there\n",
                         from));
    EXPECT_EQ(t.EndString(), IDS_UPGRADE_FAILED_REBOOT);  // the new name never answers
    t.ExpectIdle();
  }
}

// On a bench several handsets reset at once, and Linux gives a freed name to whichever
// comes back first: a station's session reopens its old name only while the view says
// it is still its adapter's, and never opens another handset's port.
TEST(VanishedPortTest, AStationSessionReopensOnlyItsOwnAdaptersPortAfterTheReset) {
  const std::string adapter = kAdapter;
  const std::string other = "VID_0403+PID_6001+OTHERA";
  struct Row {
    const char* registry_after_reset;
    std::string text;
    bool follows;
  };
  const Row rows[] = {
      {"the old name another adapter's, ours under a new one",
       kPortMap + MapEntry("ttyUSB0") + MapEntry("ttyUSB1") + FtdiKey(other + "\\0000", "ttyUSB0") +
           FtdiKey(adapter + "\\0000", "ttyUSB1"),
       true},
      {"the old name another adapter's, ours not back",
       kPortMap + MapEntry("ttyUSB0") + FtdiKey(other + "\\0000", "ttyUSB0"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registry_after_reset);
    VanishedPort t;
    t.worker_.discovery().RestrictToAdapter(adapter);
    // The handset takes the download command without a word (step 10), then its port
    // goes as at the reset; its old name is there again at once, but as another
    // handset's, which would answer.
    HandsetConfig c;
    c.replies["AT+SYSVer"] = "+SYSVER: QV_MMI " + c.mmi + "\r\n";
    c.replies["AT+MMI=\"USB_DOWNLOAD\""] = "";
    c.faults.usb_resets = 0;
    t.AddHandset("ttyUSB0", c);
    auto& renamed = t.backend_.AddPort("ttyUSB1");
    t.UpgradeUntil([](CUpgradeWorker& w) { return w.fields().m_nAtStep == AtStep::kDownloadCommand; });
    t.registry_.Set(ParseRegistryText(row.text));
    const std::size_t from = t.Logs().size();
    t.PostVanish();
    t.RunToEnd();

    // The old name, another handset's now, is never opened again after the reset.
    const auto logs = t.Logs();
    EXPECT_EQ(std::count_if(logs.begin() + static_cast<std::ptrdiff_t>(from), logs.end(),
                            [](const std::string& l) { return l.starts_with("ttyUSB0 , baud["); }),
              0);
    EXPECT_EQ(t.Count("mpu_reset detect, retry"), 1);
    if (row.follows) {
      EXPECT_EQ(t.worker_.fields().m_strPortName, "ttyUSB1");
      EXPECT_GE(renamed.opens(), 1);
      EXPECT_EQ(t.EndString(), IDS_CONNECTION_FAILED);  // nothing answers there
    } else {
      EXPECT_GE(t.Count("ttyUSB0 is not the port of " + adapter + " now"), 10);
      EXPECT_EQ(renamed.opens(), 0);
      EXPECT_EQ(t.EndString(), IDS_CONNECTION_FAILED);  // its adapter never came back
    }
    t.ExpectIdle();
  }
}

}  // namespace
}  // namespace qv
