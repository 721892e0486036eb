// qv-upgrader-cli against qv-handset-sim over real pseudo-terminals, in real time:
// discovery through a registry file, the search, the USB reset and the reopen, the
// transfer; the simulator's report says whether its flash holds the image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/image_builder.h"
#include "support/process.h"

namespace qv {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string port = dir_ / "handset";
    std::ofstream(dir_ / "registry.reg")
        << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"\\\\Device\\\\VCP0\"=\"" << port << "\"\n"
        << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIMA\\0000\\Device "
           "Parameters]\n\"PortName\"=\""
        << port << "\"\n";
    // A 2 MiB archive with the session's entry.
    image_ = test::MakeImage({}, 2 * 1048576);
    test::WriteZip(dir_ / "fw.stf", {{"SOCQV_fw.bin", image_}});
  }

  std::unique_ptr<test::Process> StartSim(std::vector<std::string> extra) {
    std::vector<std::string> argv = {QV_SIM_BIN, "--link", dir_ / "handset", "--image",
                                     dir_ / "fw.stf", "--report", dir_ / "report.json",
                                     "--exit-after-finish"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<test::Process>(argv, std::map<std::string, std::string>{},
                                               dir_.path(), "sim");
    EXPECT_TRUE(sim->WaitForOutput("ready ", 5000));
    return sim;
  }

  std::unique_ptr<test::Process> StartCli(std::vector<std::string> extra = {},
                                          bool stdout_pipe = false) {
    std::vector<std::string> argv = {QV_CLI_BIN, "--log", dir_ / "log.txt"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dir_ / "fw.stf");
    std::filesystem::create_directories(dir_ / "tmp");
    return std::make_unique<test::Process>(
        argv,
        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                                           {"XDG_CONFIG_HOME", dir_ / "config"},
                                           {"TMPDIR", dir_ / "tmp"},
                                           {"XDG_RUNTIME_DIR", dir_ / "tmp"}},
        dir_.path(), "cli", stdout_pipe);
  }

  std::string Log() {
    std::ifstream in(dir_ / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The port can be had exclusively: nobody holds it any more.
  bool PortIsFree() {
    const int fd = open((dir_ / "handset").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  std::string Report() {
    std::ifstream in(dir_ / "report.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir_;
  test::Bytes image_;
};

TEST_F(EndToEnd, AnArchiveIsUpgradedThroughDiscoveryAndTheUsbReset) {
  auto sim = StartSim({});
  auto cli = StartCli();
  ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos);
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

// Ctrl+C or SIGTERM in the middle of the transfer: the session is ended in order (the
// port closed, the log saying so), the user is told what state the handset may be in,
// and the exit status is the shell's for the signal.
TEST_F(EndToEnd, ASignalMidTransferEndsTheSessionInOrder) {
  const struct {
    int signo;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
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
    // Nothing extracted is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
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

TEST_F(EndToEnd, UsageErrorsExitWithTwo) {
  test::Process p({QV_CLI_BIN, "--baud", "fast", "x.stf"}, {}, dir_.path(), "usage");
  EXPECT_EQ(p.Wait(10000), 2);
  EXPECT_NE(p.Stderr().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace qv
