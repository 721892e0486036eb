// The modem path over real pseudo-terminals, in real time: the port's settings and its
// bounded writes, and qv-upgrader-cli against qv-modem-handset-sim found through a
// registry file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "modem/modem_port.h"
#include "platform/registry_sysfs.h"
#include "support/image_builder.h"
#include "support/process.h"
#include "support/pty_pair.h"

namespace qv {
namespace {

TEST(PosixModemPort, ConfiguresOnlyItsOwnSettingsAndNeverWaitsPastTheWriteTotal) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  PosixModemPortOpener opener;
  // Flow control and modem-line handling set beforehand stay as they were.
  const int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag |= CRTSCTS;
  tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  tio.c_iflag |= IXON;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  auto port = opener.Open(pty.slave_path());
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Configure());
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_cflag & CLOCAL, 0u);
  EXPECT_NE(tio.c_iflag & IXON, 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  // Bytes pass untouched.
  const std::uint8_t bytes[] = {'A', '\r', '\n', 0x00, 0xFF, 0x03};
  ASSERT_TRUE(port->Write(bytes));
  EXPECT_EQ(pty.Read(sizeof bytes, 2000),
            std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));

  // Nobody reads any more: once the line is full, a write gives up instead of hanging.
  const std::vector<std::uint8_t> block(4096, 0x55);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !port->Write(block);
  EXPECT_TRUE(failed);
  port->Close();
}

class ModemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "QV_modem.bin";
    test::WriteFile(image_, test::ModemImage(300000, "QV_1.45_SATMR"));
  }

  std::unique_ptr<test::Process> StartSim(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {QV_MODEM_SIM_BIN, "--link", dir_ / name};
    for (const std::string& a : {std::string("--registry"), dir_ / "registry.reg",
                                 std::string("--events"), dir_ / (name + ".events")}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<test::Process>(argv, std::map<std::string, std::string>{},
                                               dir_.path(), name + "-sim");
    EXPECT_TRUE(sim->WaitForOutput("ready ", 5000));
    return sim;
  }

  std::unique_ptr<test::Process> StartCli(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {QV_CLI_BIN, "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(image_);
    return std::make_unique<test::Process>(
        argv,
        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                                           {"XDG_CONFIG_HOME", dir_ / "config"}},
        dir_.path(), name + "-cli");
  }

  // What the handset heard, one "port AT line" or "port header" a line.
  std::vector<std::string> Events(const std::string& name) {
    std::ifstream in(dir_ / (name + ".events"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

  test::TempDir dir_;
  std::string image_;
};

TEST_F(ModemEndToEnd, OpensRefusalEndsTheUpgradeBeforeAnythingMoreIsSent) {
  struct Case {
    const char* name;
    const char* version;
    const char* text;
  } cases[] = {
      {"newer", "QV_1.55_SATMR", "The selected SW is lower version!"},
      {"operator", "QV_1.45_SATAT", "You cannot download this compay SW!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartSim(c.name, {"--version", c.version});
    auto cli = StartCli(c.name, {"--downgrade"});
    ASSERT_EQ(cli->Wait(60000), 1) << cli->Stdout() << cli->Stderr();
    const std::string err = cli->Stderr();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // The option of the regular procedure is named as not applying, once.
    const auto note = err.find("--downgrade does not apply");
    ASSERT_NE(note, std::string::npos) << err;
    EXPECT_EQ(err.find("--downgrade does not apply", note + 1), std::string::npos);
    Settle();
    sim->Terminate();
    sim->Wait(5000);
    const auto events = Events(c.name);
    ASSERT_FALSE(events.empty());
    // The version question was the last thing the handset heard.
    EXPECT_EQ(events.back(), dir_ / c.name + " AT AT+SYSVer");
    for (const auto& e : events) EXPECT_EQ(e.find("USB_DOWNLOAD"), std::string::npos) << e;
  }
}

TEST_F(ModemEndToEnd, AHandsetBackUnderAnotherNameGetsTheFlashSteps) {
  auto sim = StartSim("before", {"--restart-link", dir_ / "after"});
  auto cli = StartCli("rename", {});
  // A pseudo-terminal takes the erase commands as fast as they come, where a handset
  // holds each back while it erases, so the erase counts as failed; what matters here
  // is where the steps went, and that the failed procedure ends the program with status 1.
  EXPECT_EQ(cli->Wait(180000), 1) << cli->Stdout() << cli->Stderr();
  Settle();
  sim->Terminate();
  sim->Wait(5000);
  const auto events = Events("before");
  std::size_t switched = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == dir_ / "before" + " AT AT+MMI=\"USB_DOWNLOAD\"") switched = i;
  }
  ASSERT_LT(switched, events.size()) << cli->Stdout() << cli->Stderr();
  bool read = false, erased = false;
  for (std::size_t i = switched + 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].rfind(dir_ / "after ", 0), 0u) << events[i];
    read = read || events[i].find(" D2 64 0x200040") != std::string::npos;
    erased = erased || events[i].find(" E1 3 0x0") != std::string::npos;
  }
  EXPECT_TRUE(read) << cli->Stdout() << cli->Stderr();
  EXPECT_TRUE(erased) << cli->Stdout() << cli->Stderr();
}

TEST_F(ModemEndToEnd, APortThatTakesNoSettingsEndsTheProgramWithStatusOne) {
  // A modem listed on something that is not a terminal: it opens, but takes no settings.
  std::ofstream(dir_ / "not-a-tty") << "";
  std::ofstream(dir_ / "registry.reg")
      << "[" << kModemClassKey << "\\0000]\n\"DriverDesc\"=\"Marlune QV USB Modem\"\n"
      << "\"AttachedTo\"=\"" << (dir_ / "not-a-tty") << "\"\n";
  auto cli = StartCli("settings", {});
  EXPECT_EQ(cli->Wait(30000), 1);
  EXPECT_NE(cli->Stdout().find("Please check your connection."), std::string::npos)
      << cli->Stdout();
  EXPECT_NE(cli->Stderr().find("Please check your connection."), std::string::npos)
      << cli->Stderr();
}

}  // namespace
}  // namespace qv
