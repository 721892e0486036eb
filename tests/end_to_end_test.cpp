// qv-upgrader-cli against qv-handset-sim over real pseudo-terminals, in real time:
// discovery through a registry file, the search, the USB reset and the reopen, the
// transfer; the simulator's report says whether its flash holds the image.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include "end_to_end_fixture.h"
#include "support/image_builder.h"
#include "support/json.h"
#include "support/process.h"
#include "support/pty_pair.h"

namespace qv {
namespace {

using test::EndToEnd;
using test::MsSince;

TEST_F(EndToEnd, AnArchiveIsUpgradedThroughDiscoveryAndTheUsbReset) {
  auto sim = StartSim({});
  auto cli = StartCli();
  ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
  // The port gone while the handset restarts into its boot loader is no error to say.
  EXPECT_EQ(cli->Stderr().find("no such port"), std::string::npos) << cli->Stderr();
  EXPECT_EQ(sim->Wait(10000), 0);
  const std::string report = Report();
  EXPECT_NE(report.find("\"finished\": true"), std::string::npos) << report;
  EXPECT_NE(report.find("\"flash_matches\": true"), std::string::npos) << report;
  // The log went through the USB reset and the reopen.
  std::ifstream log(dir_ / "log.txt");
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("mpu_reset detect, retry"), std::string::npos);
  // The port that answered is remembered in the profile.
  std::ifstream profile(dir_ / "config/KELD/Marlune QV Upgrader (v1.7.0).ini");
  const std::string ini(std::istreambuf_iterator<char>(profile), {});
  EXPECT_NE(ini.find("PORT=" + (dir_ / "handset")), std::string::npos) << ini;
}

// The cable pulled mid-transfer: the port hangs up and its name disappears. That is
// said at once, not after the transfer's time-outs.
TEST_F(EndToEnd, ACableUnpluggedMidTransferIsReportedAsALostCable) {
  auto sim = StartSim({"--vanish-at", "5"});
  auto cli = StartCli();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cli->Wait(15000), 1) << cli->Stdout() << cli->Stderr();
  std::printf("unplugged: the command line ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_NE(cli->Stderr().find("Cable connection lost!"), std::string::npos) << cli->Stderr();
  EXPECT_EQ(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
  EXPECT_NE(Log().find("Connection Cable is deleted"), std::string::npos);
  sim->Terminate();
  sim->Wait(5000);
  EXPECT_NE(Report().find("\"finished\": false"), std::string::npos) << Report();
}

// After its USB reset the handset's adapter comes back under a second name while
// the first stays gone: the registry file names the new one for the same adapter.
TEST_F(EndToEnd, AHandsetBackUnderANewNameIsFollowedByItsAdapter) {
  const std::string renamed = dir_ / "handset-2";
  auto sim = StartSim({"--rename-at-reset"});
  auto cli = StartCli();
  ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
  EXPECT_EQ(sim->Wait(10000), 0);
  EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
  EXPECT_NE(Log().find("came back as " + renamed + ", reopened there"), std::string::npos) << Log();
  EXPECT_NE(cli->Stdout().find("port " + renamed + " at 460800 baud"), std::string::npos)
      << cli->Stdout();
  std::ifstream profile(dir_ / "config/KELD/Marlune QV Upgrader (v1.7.0).ini");
  const std::string ini(std::istreambuf_iterator<char>(profile), {});
  EXPECT_NE(ini.find("PORT=" + renamed + "\n"), std::string::npos) << ini;
}


// A port that goes away while the search probes it is one attempt without an answer.
// The only candidate gone at the first probe: no handset, said as such, within the
// search's own time (six attempts of at most 0.9 s each).
TEST_F(EndToEnd, APortThatVanishesAtTheFirstProbeIsNoHandset) {
  auto sim = StartSim({"--vanish-at-line", "1"});
  const auto started = std::chrono::steady_clock::now();
  auto cli = StartCli();
  EXPECT_EQ(cli->Wait(20000), 1) << cli->Stdout() << cli->Stderr();
  const long long ms = MsSince(started);
  std::printf("vanished at the first probe: the command line ended after %lld ms\n", ms);
  EXPECT_LT(ms, 12000);
  EXPECT_NE(cli->Stderr().find("Handset is not connected."), std::string::npos) << cli->Stderr();
  EXPECT_EQ(cli->Stderr().find("Cable connection lost!"), std::string::npos) << cli->Stderr();
  EXPECT_NE(Log().find("vanished while probed, attempt ended"), std::string::npos) << Log();
}

// Another adapter unplugged while the upgrade searches (its silent handset goes at the
// first probe after the device check's six): the upgrade of the handset goes on.
TEST_F(EndToEnd, AnotherAdapterUnpluggedWhileTheUpgradeSearchesLeavesItToComplete) {
  test::WriteSimulatorRegistry(dir_ / "registry.reg",
                               std::vector<std::string>{dir_ / "handset", dir_ / "other"});
  auto sim = StartSim({});
  auto other = StartSim({"--silent", "--vanish-at-line", "7"}, "other");
  auto cli = StartCli();
  ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
  EXPECT_EQ(sim->Wait(10000), 0);
  EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
  EXPECT_NE(Log().find("other vanished while probed, attempt ended"), std::string::npos) << Log();
  other->Terminate();
  other->Wait(5000);
}

// A port named with --port that cannot be used: the cause is said on standard error as
// soon as the session meets it (a user need not wait out the tries to learn why), once,
// and in the report. What waiting cannot mend (no permission, not
// a serial port) ends at once; a missing or busy port gets the ten tries, since a
// device may come back or be let go. The runs go side by side.
TEST_F(EndToEnd, APortThatCannotBeUsedIsSaidWithTheVerdict) {
  test::PtyPair held, locked;
  ASSERT_TRUE(held.ok() && locked.ok());
  const int holder = open(held.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // another program has it
  std::ofstream(dir_ / "plain.bin") << "not a port";
  std::filesystem::create_directories(dir_ / "folder");
  struct Row {
    std::string what, port, words;
    bool lasting;
  };
  std::vector<Row> rows = {
      {"busy", held.slave_path(), " is busy: another program has the port open", false},
      {"missing", dir_ / "no-such-port", ": no such port.", false},
      {"/dev/null", "/dev/null", "null is not a serial port.", true},
      {"a regular file", dir_ / "plain.bin", "plain.bin is not a serial port.", true},
      {"a folder", dir_ / "folder", "folder is not a serial port.", true},
  };
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(locked.slave_path().c_str(), 0), 0);
    rows.push_back({"no permission", locked.slave_path(), ": no permission to open the port.", true});
  } else {
    std::printf("no-permission row skipped: root opens any port (the ordinary user's run has it)\n");
  }
  struct Run {
    std::unique_ptr<test::Process> cli;
    std::chrono::steady_clock::time_point started;
    int code = -2;
    long long ms = -1;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(i);
    runs.push_back({std::make_unique<test::Process>(
                        std::vector<std::string>{QV_CLI_BIN, "--port", rows[i].port, "--report",
                                                 dir_ / ("port" + n + ".json"), dir_ / "fw.stf"},
                        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                                                           {"XDG_CONFIG_HOME", dir_ / ("config" + n)},
                                                           {"TMPDIR", dir_ / "tmp"},
                                                           {"XDG_RUNTIME_DIR", dir_ / "tmp"}},
                        dir_.path(), "port" + n),
                    std::chrono::steady_clock::now()});
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (std::size_t ended = 0; ended < runs.size() && std::chrono::steady_clock::now() < limit;) {
    for (Run& run : runs) {
      if (run.ms < 0 && run.cli->Poll(run.code)) {
        run.ms = MsSince(run.started);
        ++ended;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    Run& run = runs[i];
    EXPECT_EQ(run.code, 1);
    const long long ms = run.ms;
    std::printf("%s: ended after %lld ms\n", rows[i].what.c_str(), ms);
    if (rows[i].lasting) {
      EXPECT_LT(ms, 5000);
    } else {
      EXPECT_GT(ms, 10000);  // ten opens, 1.4 s apart
    }
    const std::string err = run.cli->Stderr();
    const auto verdict = err.find("Connection failed. Please follow next steps.");
    ASSERT_NE(verdict, std::string::npos) << err;
    const auto words = err.find(rows[i].words);
    EXPECT_LT(words, verdict) << err;
    EXPECT_EQ(err.find(rows[i].words, words + 1), std::string::npos) << "said twice:\n" << err;
    const test::Json report = ReadReport("port" + std::to_string(i) + ".json");
    EXPECT_EQ(report["result"].string, "failed");
    EXPECT_NE(report["port_error"].string.find(rows[i].words), std::string::npos);
  }
  close(holder);
}

TEST_F(EndToEnd, AHandsetThatKeepsRefusingASegmentFailsTheUpgrade) {
  auto sim = StartSim({"--seg-error", "3:100"});
  auto cli = StartCli({"--port", dir_ / "handset", "--baud", "460800"});
  EXPECT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stderr().find("Upgrade failed.\nPlease reboot your Marlune QV and PC."),
            std::string::npos)
      << cli->Stderr();
  EXPECT_EQ(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
  sim->Terminate();
  sim->Wait(5000);
  EXPECT_NE(Report().find("\"finished\": false"), std::string::npos);
}

TEST_F(EndToEnd, ARefusalThatDowngradeOverridesIsAWarningNotTheVerdict) {
  UseImage({.mmi = " SOCQV_1.03_XX_MRL_BUILD Jan 15 2024 12:34:56"});
  auto sim = StartSim({"--mmi", "1.04_XX_MRL_Jan 15 2024 12:34:56"});
  const std::string lower = "The selected SW is lower version!";

  // Refused: the handset stays in its firmware, ready for the next try.
  auto refused = StartCli();
  EXPECT_EQ(refused->Wait(120000), 1) << refused->Stdout() << refused->Stderr();
  EXPECT_NE(refused->Stderr().find(lower), std::string::npos) << refused->Stderr();
  EXPECT_EQ(refused->Stderr().find("warning:"), std::string::npos) << refused->Stderr();

  // Forced: the refusal is shown and the upgrade goes on to the handset's word.
  auto forced = StartCli({"--downgrade"});
  ASSERT_EQ(forced->Wait(120000), 0) << forced->Stdout() << forced->Stderr();
  EXPECT_NE(forced->Stderr().find("warning: " + lower), std::string::npos) << forced->Stderr();
  EXPECT_NE(forced->Stdout().find("Upgrade has been completed!"), std::string::npos);
  EXPECT_EQ(sim->Wait(10000), 0);
  EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
}

// The handset's AT firmware hears only 115200 baud and its boot loader only 460800:
// the search must find it at 115200 and the dialogue must change the rate in time.
TEST_F(EndToEnd, AHandsetStrictAboutItsRatesIsUpgradedThroughTheSearchAndByPort) {
  const std::vector<std::vector<std::string>> ways = {
      {}, {"--port", dir_ / "handset", "--baud", "115200"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.empty() ? "search" : "--port");
    auto sim = StartSim({"--strict-bauds"});
    auto cli = StartCli(way);
    ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
    EXPECT_EQ(sim->Wait(10000), 0);
    EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
    EXPECT_NE(Log().find("Baud rate Searching complete, Baud[115200]"), std::string::npos);
    EXPECT_NE(Log().find("Change Baud rate 115200 -> 460800"), std::string::npos);
  }
}

// The handset restarts into its boot loader on its own clock right after its "OK" to
// the download command, and a busy machine can be anywhere then: stopped before the
// "OK" came (it goes with the old device) or right after it was read (the device is gone
// when the rate is changed). Either way the upgrader follows the handset and finishes.
TEST_F(EndToEnd, AHandsetThatRestartsOnItsOwnClockIsFollowedIntoItsBootLoader) {
  const struct {
    const char* name;
    std::vector<std::string> sim;
  } rows[] = {
      {"restart 3 ms after the OK", {"--restart-after-ok-ms", "3"}},
      {"stopped before the OK was read",
       {"--restart-after-ok-ms", "0", "--stall-upgrader", "before:" + std::string(dir_ / "cli.pid")}},
      {"stopped after the OK was read",
       {"--restart-after-ok-ms", "0", "--stall-upgrader", "after:" + std::string(dir_ / "cli.pid")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(dir_ / "report.json");
    std::vector<std::string> args = {"--strict-bauds"};
    args.insert(args.end(), row.sim.begin(), row.sim.end());
    auto sim = StartSim(args);
    auto cli = StartCli();
    std::ofstream(dir_ / "cli.pid.new") << cli->pid() << "\n";
    std::filesystem::rename(dir_ / "cli.pid.new", dir_ / "cli.pid");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr() << Log();
    EXPECT_LT(MsSince(start), 30000);  // no 15 s of talking to a boot loader, no 70 s of silence
    // One restart, not one for each loss report the vanished port queued meanwhile (every
    // 100 ms, half a second of them while a rate change waited on the gone device).
    const std::string log = Log();
    int reopens = 0;
    for (auto at = log.find("mpu_reset detect"); at != std::string::npos;
         at = log.find("mpu_reset detect", at + 1)) {
      ++reopens;
    }
    EXPECT_LE(reopens, 3) << log;
    EXPECT_EQ(sim->Wait(10000), 0);
    EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
    if (std::string(row.name).starts_with("stopped")) {
      EXPECT_NE(sim->Stderr().find("stopped"), std::string::npos) << sim->Stderr();
    }
  }
}

TEST_F(EndToEnd, CommandLineConventions) {
  auto run = [&](const std::string& bin, std::vector<std::string> args, const std::string& registry) {
    args.insert(args.begin(), bin);
    auto p = std::make_unique<test::Process>(
        args, std::map<std::string, std::string>{{"QV_REGISTRY_FILE", registry}}, dir_.path(),
        "conventions");
    return p;
  };
  std::ofstream(dir_ / "empty.reg") << "";
  for (const std::string& bin : {std::string(QV_CLI_BIN), std::string(QV_SIM_BIN)}) {
    const std::string name = bin.substr(bin.rfind('/') + 1);
    SCOPED_TRACE(name);
    for (const std::string help : {"--help", "-h"}) {
      auto p = run(bin, {help}, dir_ / "empty.reg");
      EXPECT_EQ(p->Wait(10000), 0);
      EXPECT_TRUE(p->Stdout().starts_with("usage: " + name)) << p->Stdout();
      EXPECT_EQ(p->Stderr(), "");
    }
    auto v = run(bin, {"--version"}, dir_ / "empty.reg");
    EXPECT_EQ(v->Wait(10000), 0);
    EXPECT_EQ(v->Stdout(), name + " 1.7.0\n");
  }
  // --list: the candidates, or a word on standard error when there is none.
  auto none = run(QV_CLI_BIN, {"--list"}, dir_ / "empty.reg");
  EXPECT_EQ(none->Wait(10000), 1);
  EXPECT_EQ(none->Stdout(), "");
  EXPECT_NE(none->Stderr().find("no candidate port"), std::string::npos) << none->Stderr();
  // A registry file named that cannot be read is said as such, not only as no port;
  // so is the station's.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list"}, std::vector<std::string>{"--info"}}) {
    auto missing = run(QV_CLI_BIN, args, dir_ / "missing.reg");
    EXPECT_EQ(missing->Wait(30000), 1);
    EXPECT_NE(missing->Stderr().find("qv-upgrader-cli: cannot read the registry file " +
                                     (dir_ / "missing.reg") + ": "),
              std::string::npos)
        << missing->Stderr();
  }
  auto station = run(QV_CLI_BIN, {"--station", "--info", "--handsets=1"}, dir_.path());
  ASSERT_TRUE(station->WaitForOutput("Station:", 10000)) << station->Stderr();
  EXPECT_NE(station->Stderr().find(dir_.path() + ": it is a folder"), std::string::npos) << station->Stderr();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(10000), 130);
  auto one = run(QV_CLI_BIN, {"--list"}, dir_ / "registry.reg");
  EXPECT_EQ(one->Wait(10000), 0) << one->Stderr();
  EXPECT_EQ(one->Stdout(), (dir_ / "handset") + "  cable  SIMA\n");
  // Two cables and a handset on its own USB modem port (beside a modem that is no
  // handset): each candidate with its kind, the cable's serial number and place.
  std::ofstream(dir_ / "three.reg")
      << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
         "\"\\\\Device\\\\VCP0\"=\"/dev/ttyUSB0\"\n"
         "\"\\\\Device\\\\VCP1\"=\"/dev/ttyUSB1\"\n"
         "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QV0001AA\\0000]\n"
         "\"SerialNumber\"=\"QV0001A\"\n\"LocationInformation\"=\"1-1.2\"\n"
         "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QV0001AA\\0000\\Device Parameters]\n"
         "\"PortName\"=\"/dev/ttyUSB0\"\n"
         "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QV0002AA\\0000]\n"
         "\"SerialNumber\"=\"QV0002A\"\n\"LocationInformation\"=\"1-1.3\"\n"
         "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QV0002AA\\0000\\Device Parameters]\n"
         "\"PortName\"=\"/dev/ttyUSB1\"\n"
         "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
         "\"DriverDesc\"=\"Some Other USB Modem\"\n\"AttachedTo\"=\"/dev/ttyACM0\"\n"
         "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001]\n"
         "\"DriverDesc\"=\"Marlune QV USB Modem\"\n\"AttachedTo\"=\"/dev/ttyACM1\"\n";
  auto three = run(QV_CLI_BIN, {"--list"}, dir_ / "three.reg");
  EXPECT_EQ(three->Wait(10000), 0) << three->Stderr();
  EXPECT_EQ(three->Stdout(),
            "/dev/ttyUSB0  cable  QV0001A  USB 1-1.2\n"
            "/dev/ttyUSB1  cable  QV0002A  USB 1-1.3\n"
            "/dev/ttyACM1  modem  Marlune QV USB Modem\n");
}

// Ctrl+C, SIGTERM or SIGHUP (the terminal gone) in the middle of the transfer: the
// session is ended in order (the port closed, the log saying so), the user is told what
// state the handset may be in, and the exit status is the shell's for the signal.
TEST_F(EndToEnd, ASignalMidTransferEndsTheSessionInOrder) {
  const struct {
    int signo;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signo);
    std::filesystem::remove(dir_ / "log.txt");
    std::filesystem::remove(dir_ / "report.json");
    auto sim = StartSim({"--flash-ms", "300"});
    auto cli = StartCli();
    ASSERT_TRUE(cli->WaitForOutput("%", 60000)) << cli->Stdout() << cli->Stderr();
    cli->Signal(c.signo);
    EXPECT_EQ(cli->Wait(3000), c.status) << cli->Stdout() << cli->Stderr();
    EXPECT_FALSE(cli->running());
    EXPECT_NE(cli->Stderr().find("Interrupted. The handset may still be in its download mode: "
                                 "run the upgrade again.\n"),
              std::string::npos)
        << cli->Stderr();
    EXPECT_EQ(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
    // Ended through the session's end: the port closed, then the end logged.
    const std::string log = Log();
    const auto closed = log.rfind("handset Port Closed");
    ASSERT_NE(closed, std::string::npos) << log;
    EXPECT_NE(log.find("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[0]", closed),
              std::string::npos);
    EXPECT_TRUE(PortIsFree());
    EXPECT_TRUE(NothingExtractedLeft());
    sim->Terminate();
    EXPECT_EQ(sim->Wait(5000), 0);
    EXPECT_NE(Report().find("\"finished\": false"), std::string::npos);
  }
}

// A reader that goes away (`| head -1`) does not stop the upgrade.
TEST_F(EndToEnd, AClosedStandardOutputDoesNotStopTheUpgrade) {
  auto sim = StartSim({});
  auto cli = StartCli({}, true);
  std::string first;
  for (char ch = 0; ch != '\n';) {
    ASSERT_EQ(read(cli->stdout_fd(), &ch, 1), 1);
    first += ch;
  }
  cli->CloseStdout();
  EXPECT_EQ(cli->Wait(120000), 0) << first << cli->Stderr();
  EXPECT_EQ(sim->Wait(10000), 0);
  EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
}

// On an 80-column terminal the transfer's line is redrawn in place and never wraps:
// one line for the whole transfer, not one per update.
TEST_F(EndToEnd, TheTransferLineKeepsToAnEightyColumnTerminal) {
  auto sim = StartSim({"--flash-ms", "30"});
  test::PtyPair terminal;
  ASSERT_TRUE(terminal.ok());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
  std::filesystem::create_directories(dir_ / "tmp");
  const std::vector<std::string> args = {QV_CLI_BIN, std::string(dir_ / "fw.stf")};
  const std::vector<std::string> env = {
      "QV_REGISTRY_FILE=" + std::string(dir_ / "registry.reg"),
      "XDG_CONFIG_HOME=" + std::string(dir_ / "config"), "XDG_RUNTIME_DIR=" + std::string(dir_ / "tmp"),
      "PATH=/usr/bin:/bin", std::string("QV_LOCK_DIR=") + (std::getenv("QV_LOCK_DIR") ? std::getenv("QV_LOCK_DIR") : "/tmp")};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int slave = open(terminal.slave_path().c_str(), O_RDWR | O_NOCTTY);
    dup2(slave, STDOUT_FILENO);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string out;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    out += terminal.Read(1 << 16, 100);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  out += terminal.Read(1 << 16, 200);
  if (status == -1) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Lines end with "\n" (with "\r\n" where the terminal adds the "\r"); a redraw
  // starts with a "\r" of its own.
  std::vector<std::string> bar_lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("MiB of") != std::string::npos) bar_lines.push_back(line);
    start = end + 1;
  }
  ASSERT_EQ(bar_lines.size(), 1u) << "the transfer took " << bar_lines.size() << " lines\n" << out;
  int redraws = 0;
  for (std::size_t at = 0; at < bar_lines[0].size();) {
    const std::size_t next = std::min(bar_lines[0].find('\r', at + 1), bar_lines[0].size());
    std::string shown = bar_lines[0].substr(at, next - at);
    if (!shown.empty() && shown[0] == '\r') shown.erase(0, 1);
    if (const std::size_t esc = shown.find("\x1b[K"); esc != std::string::npos) shown.erase(esc, 3);
    EXPECT_LE(shown.size(), 79u) << shown;
    redraws += !shown.empty();
    at = next;
  }
  EXPECT_GT(redraws, 3) << bar_lines[0];
  EXPECT_EQ(sim->Wait(10000), 0);
}

// An archive that is no image archive (entry after entry, as a central directory that
// points thousands of entries at one large one) is refused after a bounded amount of
// reading, with words, before any handset is looked for at length.
TEST_F(EndToEnd, AnArchiveOfManyEntriesIsRefusedWithinItsBudget) {
  std::vector<std::pair<std::string, test::Bytes>> entries;
  for (int i = 0; i < 3000; ++i) entries.push_back({"SOCQV_" + std::to_string(i) + ".bin", test::Bytes(64, 1)});
  test::WriteZip(dir_ / "fw.stf", entries);
  auto cli = StartCli({"--port", dir_ / "handset"});
  EXPECT_EQ(cli->Wait(30000), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stderr().find("is not an image archive: it holds more than 256 entries"),
            std::string::npos)
      << cli->Stderr();
}

// The names in folder `path`.
std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(dir);
  }
  return out;
}
std::size_t Entries(const std::string& path) { return Names(path).size(); }
// Whether process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  char target[4096];
  for (const std::string& fd : Names(fds)) {
    const ssize_t n = readlink((fds + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) return true;
  }
  return false;
}

// Ctrl+C or SIGTERM while a large archive is being read: the reading is left at its
// next chunk and the run ends at once as interrupted, not after the archive has been
// read to its refusal.
TEST_F(EndToEnd, ASignalWhileAnArchiveIsReadEndsTheRunAtOnce) {
  {
    std::vector<std::pair<std::string, test::Bytes>> entries;
    for (int i = 0; i < 4; ++i) entries.push_back({"SOCQV_" + std::to_string(i) + ".bin", test::Bytes(28 << 20, 0)});
    test::WriteZip(dir_ / "fw.stf", entries);
  }
  for (const auto& [signo, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(strsignal(signo));
    auto cli = StartCli({"--port", dir_ / "handset"});
    // Held still the moment its worker has the archive open (the main thread's first
    // look at the file comes before the signals are watched), so that the signal lands
    // while the archive is read: a poll without pause, as the reading lasts a tenth of
    // a second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto reading_now = [&] {
      return Entries("/proc/" + std::to_string(cli->pid()) + "/task") > 1 && HasOpen(cli->pid(), dir_ / "fw.stf");
    };
    bool reading = false;
    while (!(reading = reading_now()) && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_TRUE(reading) << cli->Stderr();
    ASSERT_EQ(kill(cli->pid(), SIGSTOP), 0);
    cli->Signal(signo);
    ASSERT_EQ(kill(cli->pid(), SIGCONT), 0);
    EXPECT_EQ(cli->Wait(5000), status) << cli->Stderr();
    EXPECT_EQ(cli->Stderr().find("is not an image archive"), std::string::npos) << cli->Stderr();
  }
}

TEST_F(EndToEnd, UsageErrorsExitWithTwo) {
  test::Process p({QV_CLI_BIN, "--baud", "fast", "x.stf"}, {}, dir_.path(), "usage");
  EXPECT_EQ(p.Wait(10000), 2);
  EXPECT_NE(p.Stderr().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace qv
