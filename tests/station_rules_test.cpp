// The station's rules on the virtual clock, its sessions played by the test: when an
// adapter done with counts as a new handset, how many handsets it takes, and that one
// handset never has two sessions. (The same station against simulators on
// pseudo-terminals, in real time, is in station_test.cpp and station_end_to_end_test.cpp.)
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "serial/memory_serial_backend.h"
#include "station/station.h"

namespace qv {
namespace {

// One session as the station made it; the test says what its handset does.
struct Played {
  HandsetHost* host = nullptr;
  HandsetView view;
  bool interrupted = false;
  bool ended = false;
};

class PlayedSession final : public StationSession {
 public:
  explicit PlayedSession(std::shared_ptr<Played> played) : played_(std::move(played)) {}
  bool Start() override { return true; }
  // The station waits for the end, which the test gives.
  void Interrupt(const std::string&) override { played_->interrupted = true; }
  const HandsetView& view() const override { return played_->view; }

 private:
  std::shared_ptr<Played> played_;
};

class QuietObserver final : public StationObserver {
 public:
  void OnHandsetChanged(const HandsetView&) override {}
  void OnHandsetEnded(const HandsetView&) override {}
};

class StationRuleTest : public ::testing::Test {
 protected:
  StationRuleTest() {
    options_.image = "/nowhere/fw.stf";
    options_.make_session = [this](MessageLoop&, HandsetHost& host, const HandsetSetup&,
                                   const HandsetView& view, std::unique_ptr<Registry>) {
      auto played = std::make_shared<Played>();
      played->host = &host;
      played->view = view;
      sessions_.push_back(played);
      return std::make_unique<PlayedSession>(played);
    };
  }
  ~StationRuleTest() override { station_.reset(); }

  void StartStation() {
    station_ = std::make_unique<Station>(loop_, options_, registry_, serial_, observer_);
    station_->Start();
    loop_.RunUntilIdle();
  }
  // The machine's FTDI ports now: adapter serial ("SIMA") → port.
  void Plug(const std::map<std::string, std::string>& adapters) {
    std::string text = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    for (const auto& [serial, port] : adapters) text += "\"\\\\Device\\\\VCP" + serial + "\"=\"" + port + "\"\n";
    for (const auto& [serial, port] : adapters) {
      text += "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+" + serial +
              "\\0000\\Device Parameters]\n\"PortName\"=\"" + port + "\"\n";
    }
    registry_.Set(ParseRegistryText(text));
  }
  void Run(std::int64_t ms) {
    loop_.AdvanceBy(ms);
    loop_.RunUntilIdle();
  }
  std::vector<std::shared_ptr<Played>> SessionsOf(const std::string& serial) const {
    std::vector<std::shared_ptr<Played>> out;
    for (const auto& s : sessions_) {
      if (s->view.adapter_serial == serial) out.push_back(s);
    }
    return out;
  }
  // The device check found the handset: whether the station took it.
  bool Found(Played& s, std::string* why_not = nullptr) {
    const bool taken = s.host->OnHandsetFound(s.view, why_not);
    if (taken) {
      s.view.state = HandsetState::kSending;
      s.host->OnHandsetChanged(s.view);
    }
    return taken;
  }
  void End(Played& s, HandsetState state = HandsetState::kUpgraded, const char* result = "upgraded") {
    s.view.state = state;
    s.view.result = result;
    s.view.ended_flag = true;
    s.ended = true;
    s.host->OnHandsetEnded(s.view);
    loop_.RunUntilIdle();
  }

  VirtualClock clock_;
  MessageLoop loop_{clock_};
  MemoryRegistry registry_;
  MemorySerialBackend serial_;
  QuietObserver observer_;
  StationOptions options_;
  std::unique_ptr<Station> station_;
  std::vector<std::shared_ptr<Played>> sessions_;
};

// An upgraded handset restarts: its adapter is gone from the view for a moment and may
// come back under another name. That is the same handset, left alone; one gone longer
// than the rule's time (5 s, the option's default) was unplugged and is a new handset.
// Judged the same when the view is read only at hot-plug events.
TEST_F(StationRuleTest, OnlyAnAdapterGoneLongerThanARestartIsANewHandset) {
  for (const bool hot_plug : {false, true}) {
    SCOPED_TRACE(hot_plug ? "hot-plug events" : "a view read twice a second");
    sessions_.clear();
    if (hot_plug) options_.scan_ms = 600000;
    auto away = [&](std::int64_t ms, const std::string& back_as) {
      Plug({});
      if (hot_plug) station_->Rescan();
      Run(ms);
      Plug({{"SIMA", back_as}});
      if (hot_plug) station_->Rescan();
      Run(hot_plug ? 10 : 2000);
    };
    Plug({{"SIMA", "/dev/ttyUSB0"}});
    StartStation();
    ASSERT_EQ(SessionsOf("SIMA").size(), 1u);
    ASSERT_TRUE(Found(*sessions_[0]));
    End(*sessions_[0]);

    away(1500, "/dev/ttyUSB1");  // its own restart, back under another name
    away(4000, "/dev/ttyUSB0");  // a slow restart, still within the rule
    EXPECT_EQ(SessionsOf("SIMA").size(), 1u);

    away(5500, "/dev/ttyUSB0");  // unplugged, and plugged in again
    ASSERT_EQ(SessionsOf("SIMA").size(), 2u);
    EXPECT_EQ(SessionsOf("SIMA")[1]->view.port, "/dev/ttyUSB0");
    End(*sessions_[1], HandsetState::kNoAnswer, "");
    station_.reset();
  }
}

// Told to take four handsets, a station takes a fifth neither at the start of a check
// nor when the check finds it, and ends once the four have.
TEST_F(StationRuleTest, AHandsetAfterTheNumberAskedForIsNotTaken) {
  options_.handsets = 4;
  const std::map<std::string, std::string> four = {
      {"SIMA", "/dev/ttyUSB0"}, {"SIMB", "/dev/ttyUSB1"}, {"SIMC", "/dev/ttyUSB2"}, {"SIMD", "/dev/ttyUSB3"}};
  Plug(four);
  StartStation();
  ASSERT_EQ(sessions_.size(), 4u);
  for (const auto& s : sessions_) ASSERT_TRUE(Found(*s));

  auto five = four;
  five["SIME"] = "/dev/ttyUSB4";
  Plug(five);
  Run(3000);
  for (const auto& e : SessionsOf("SIME")) {
    std::string why;
    EXPECT_FALSE(Found(*e, &why));
    EXPECT_EQ(why, "4 handsets already found");
    End(*e, HandsetState::kNotTaken, "");
  }
  for (int i = 0; i < 4; ++i) End(*sessions_[static_cast<std::size_t>(i)]);
  EXPECT_EQ(station_->counts().upgraded, 4);
  EXPECT_EQ(station_->ExitCode(), 0);
}

// A port name stays with the session that holds it until that session ends, and an
// adapter whose session runs is never given a second one, whatever name it shows up
// under meanwhile.
TEST_F(StationRuleTest, OneHandsetNeverHasTwoSessions) {
  Plug({{"SIMA", "/dev/ttyUSB0"}});
  StartStation();
  ASSERT_EQ(sessions_.size(), 1u);
  Played& a = *sessions_[0];
  ASSERT_TRUE(Found(a));

  // A's handset restarts into its boot loader and comes back under a new name while
  // its session runs: still A's one session.
  Plug({{"SIMA", "/dev/ttyUSB1"}});
  Run(2000);
  EXPECT_EQ(SessionsOf("SIMA").size(), 1u);
  a.view.port = "/dev/ttyUSB1";
  a.host->OnHandsetChanged(a.view);

  // Meanwhile another adapter turns up under the name A's session now holds (the view
  // read in the middle of A's move): it waits until A's session lets go of the name.
  Plug({{"SIMB", "/dev/ttyUSB1"}});
  Run(2000);
  EXPECT_EQ(SessionsOf("SIMB").size(), 0u);
  EXPECT_EQ(SessionsOf("SIMA").size(), 1u);

  End(a);
  Run(2000);
  ASSERT_EQ(SessionsOf("SIMB").size(), 1u);
  EXPECT_EQ(SessionsOf("SIMB")[0]->view.port, "/dev/ttyUSB1");
  End(*SessionsOf("SIMB")[0], HandsetState::kNoAnswer, "");
}

}  // namespace
}  // namespace qv
