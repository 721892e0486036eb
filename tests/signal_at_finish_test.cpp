// A signal that comes just after the handset confirmed the finish: the upgrade stands.
// The worker has ended its session as upgraded (the port closed after the finish was
// answered) when the signal's message reaches the front end, ahead of the session's
// end. Both front ends, with the worker on its thread against a simulated handset on a
// pseudo-terminal; the signal is raised from inside the port's close, so the order is
// the same every run.
#include <signal.h>

#include <atomic>
#include <functional>

#include "cli/cli_main_window.h"
#include "end_to_end_fixture.h"
#include "log/log_book.h"
#include "modem/modem_port.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "protocol/packet.h"
#include "serial/posix_serial_backend.h"
#include "session/upgrade_proc.h"
#include "station/station.h"

namespace qv::test {
namespace {

// The machine's serial ports, with `at_finish` called once, from within the close of the
// port that carried the finish command, before the worker goes on to tell its end.
class SignalAtFinish final : public SerialBackend {
 public:
  explicit SignalAtFinish(std::function<void()> at_finish) : at_finish_(std::move(at_finish)) {}

  std::unique_ptr<SerialConnection> Open(const std::string& name, const LineSettings& settings,
                                         std::shared_ptr<SerialEvents> events) override {
    return std::make_unique<Connection>(*this, real_.Open(name, settings, std::move(events)));
  }
  bool fired() const { return fired_; }

 private:
  class Connection final : public SerialConnection {
   public:
    Connection(SignalAtFinish& owner, std::unique_ptr<SerialConnection> real)
        : owner_(owner), real_(std::move(real)) {}
    bool Write(std::span<const std::uint8_t> block) override {
      // SYN SYN STX 'F': the finish command.
      if (block.size() > 3 && block[0] == kPacketSyn && block[1] == kPacketSyn &&
          block[2] == kPacketStx && block[3] == CMD_FINISH) {
        finish_sent_ = true;
      }
      return real_->Write(block);
    }
    void StopWrite() override { real_->StopWrite(); }
    int SetBaudrate(int baud) override { return real_->SetBaudrate(baud); }
    void Close() override {
      real_->Close();
      if (finish_sent_ && !owner_.fired_.exchange(true)) owner_.at_finish_();
    }

   private:
    SignalAtFinish& owner_;
    std::unique_ptr<SerialConnection> real_;
    bool finish_sent_ = false;
  };

  PosixSerialBackend real_;
  std::function<void()> at_finish_;
  std::atomic<bool> fired_{false};
};

class SignalAfterTheFinish : public EndToEnd {};

TEST_F(SignalAfterTheFinish, TheCommandLineSaysUpgradedWithStatusZero) {
  auto sim = StartSim({});
  FileRegistry registry(dir_ / "registry.reg");
  MessageLoop loop;
  PosixModemPortOpener modem_ports;
  cli::Options options;
  options.image = dir_ / "fw.stf";
  options.answer = true;
  cli::CliMainWindow window(loop, options, registry, modem_ports);
  SignalAtFinish serial([&window] { window.Interrupt(SIGINT); });
  LogBook book;
  Profile profile(dir_ / "profile.ini");
  SessionRecorder recorder;
  WorkerServices services{.front_end = window, .serial = serial, .log_book = book,
                          .registry = &registry, .profile = &profile, .recorder = &recorder};
  CUpgradeProc proc(services);
  window.AttachWorker(&proc);
  window.AttachRecorder(&recorder);
  ASSERT_EQ(proc.Start(), 0);
  const int code = loop.Run();
  proc.Join();

  EXPECT_TRUE(serial.fired());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(window.end().result, EndResult::kUpgraded) << window.verdict();
  EXPECT_EQ(sim->Wait(10000), 0);
  EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos);
}

TEST_F(SignalAfterTheFinish, TheStationCountsTheHandsetUpgraded) {
  auto sim = StartSim({}, "a");
  Plug({"a"});
  FileRegistry registry(dir_ / "registry.reg");
  MessageLoop loop;
  struct Quiet final : StationObserver {
    void OnHandsetChanged(const HandsetView&) override {}
    void OnHandsetEnded(const HandsetView&) override {}
  } quiet;
  StationOptions options;
  options.image = dir_ / "fw.stf";
  const std::string file = dir_ / "registry.reg";
  options.make_registry = [file] { return std::make_unique<FileRegistry>(file); };
  options.scan_ms = 100;
  std::unique_ptr<Station> station;
  SignalAtFinish serial([&station] { station->Interrupt(SIGINT); });
  station = std::make_unique<Station>(loop, options, registry, serial, quiet);
  station->Start();
  // A station stopped by a signal says so in its status; the handset it had upgraded
  // counts as upgraded all the same.
  EXPECT_EQ(loop.Run(), 130);
  EXPECT_TRUE(serial.fired());
  ASSERT_EQ(station->rows().size(), 1u);
  EXPECT_EQ(station->rows()[0].state, HandsetState::kUpgraded) << station->rows()[0].reason;
  EXPECT_STREQ(station->rows()[0].result, "upgraded");
  EXPECT_EQ(station->counts().upgraded, 1);
  EXPECT_EQ(station->counts().interrupted, 0);
  station.reset();
  EXPECT_EQ(sim->Wait(10000), 0);
}

}  // namespace
}  // namespace qv::test
