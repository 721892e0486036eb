// The modem path over real pseudo-terminals, in real time: the port's settings, its
// reads and its bounded writes, and qv-upgrader-cli against qv-modem-handset-sim.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "modem/modem_port.h"
#include "modem_end_to_end.h"
#include "platform/registry_sysfs.h"
#include "support/pty_pair.h"

namespace qv {
namespace {

// The port's settings as the handset's end sees them (through the master: a second
// open of the slave would need root once the port holds it exclusively).
termios SlaveSettings(const test::PtyPair& pty) {
  termios tio{};
  tcgetattr(pty.master(), &tio);
  return tio;
}

TEST(PosixModemPort, TheLineIsRawAndCarriesEveryByteBothWays) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  // Flow control by wires and the modem lines stay as set beforehand; every
  // translation and flow control by characters goes.
  const int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag |= CRTSCTS;
  tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  tio.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  close(fd);
  StopRequest stop;
  auto port = PosixModemPortOpener().Open(pty.slave_path(), stop);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Configure());
  tio = SlaveSettings(pty);
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(tio.c_iflag, 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));

  // An answer holding XOFF and XON arrives whole and stops nothing that follows.
  const std::string answer("QV\x13\x11\x13\r\n\x00\xFF", 9);
  pty.Write(answer);
  std::string got;
  for (int i = 0; i < 200 && got.size() < answer.size(); ++i) {
    std::uint8_t buf[64];
    if (port->Available() > 0) got.append(reinterpret_cast<char*>(buf), port->Read(buf, sizeof buf));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, answer);
  const std::uint8_t bytes[] = {'A', '\r', '\n', 0x00, 0x11, 0x13, 0xFF, 0x03};
  ASSERT_TRUE(port->Write(bytes, 2000));
  EXPECT_EQ(pty.Read(sizeof bytes, 2000),
            std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

TEST(PosixModemPort, AReadTakesAnAnswerThatArrivesInPiecesWhole) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  StopRequest stop;
  auto port = PosixModemPortOpener().Open(pty.slave_path(), stop);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Configure());
  std::thread handset([&] {
    pty.Write("first-");
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    pty.Write("second");
    // Long after: another answer, not this one's rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty.Write("later");
  });
  const bool arrived = test::WaitFor([&] { return port->Available() != 0; }, 10000);
  std::uint8_t buf[64];
  const std::size_t n = arrived ? port->Read(buf, sizeof buf) : 0;
  handset.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "first-second");
}

TEST(PosixModemPort, AHandsetThatStopsReadingFailsEveryWriteAndAStopEndsTheWait) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  StopRequest stop;
  auto port = PosixModemPortOpener().Open(pty.slave_path(), stop);
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->Configure());
  // Nobody reads: once the line is full, a write gives up at its limit ...
  const std::vector<std::uint8_t> block(4096, 0x55);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !port->Write(block, 300);
  ASSERT_TRUE(failed);
  // ... and the line stays full: the next write fails as well, or a handset that
  // stopped reading would seem to take data again.
  const std::uint8_t header[16] = {};
  EXPECT_FALSE(port->Write(header, 300));

  // A stop ends a long wait within the grace a block in flight gets, and nothing is
  // written after it.
  using namespace std::chrono;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.Request();
  });
  const auto start = steady_clock::now();
  EXPECT_FALSE(port->Write(header, 60000));
  const auto waited = duration_cast<milliseconds>(steady_clock::now() - start).count();
  stopper.join();
  EXPECT_LT(waited, 100 + kStopGraceMs + 500);
  EXPECT_FALSE(port->Write(header, 60000));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), waited + 100);
  port->Close();
}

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
  EXPECT_EQ(cli->Wait(180000), 0) << cli->Stdout() << cli->Stderr() << Log("rename");
  // A pseudo-terminal holds what the handset has not read yet: it still comes.
  WaitForHeard("before", " C1 ", 1, 30000, *sim);
  sim->Terminate();
  sim->Wait(5000);
  const auto events = Events("before");
  std::size_t switched = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == dir_ / "before" + " AT AT+MMI=\"USB_DOWNLOAD\"") switched = i;
  }
  ASSERT_LT(switched, events.size()) << cli->Stdout() << cli->Stderr();
  bool read = false, erased = false, ended = false;
  for (std::size_t i = switched + 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].rfind(dir_ / "after ", 0), 0u) << events[i];
    read = read || events[i].find(" D2 64 0x200040") != std::string::npos;
    erased = erased || events[i].find(" E1 3 0x0") != std::string::npos;
    ended = ended || events[i].find(" C1 0 0x0") != std::string::npos;
  }
  EXPECT_TRUE(read) << cli->Stdout() << cli->Stderr();
  EXPECT_TRUE(erased) << cli->Stdout() << cli->Stderr();
  EXPECT_TRUE(ended) << cli->Stdout() << cli->Stderr();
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
