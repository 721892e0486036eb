// The station's rules over time, with its waits shortened: a port where nobody
// answered is checked again while its adapter stays plugged in, an adapter done with is
// not started again until it has been unplugged, and --ports keeps others out. Real
// simulators on pseudo-terminals, the station in this process.
#include <signal.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "end_to_end_fixture.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "station/station.h"

namespace qv::test {
namespace {

struct Event {
  std::string serial;
  HandsetState state;
  bool ended;
};

class Recorder final : public StationObserver {
 public:
  void OnHandsetChanged(const HandsetView& v) override { Add({v.adapter_serial, v.state, false}); }
  void OnHandsetEnded(const HandsetView& v) override { Add({v.adapter_serial, v.state, true}); }

  // Waits until `n` sessions of `serial` have ended with `state`.
  bool WaitForEnds(const std::string& serial, HandsetState state, int n, int timeout_ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return CountLocked(serial, state, true) >= n; });
  }
  int Count(const std::string& serial, HandsetState state, bool ended) {
    std::lock_guard lock(mu_);
    return CountLocked(serial, state, ended);
  }
  // Waits up to `timeout_ms` for the count of `state` changes to pass `n`: whether it did.
  bool WaitForMore(const std::string& serial, HandsetState state, int n, int timeout_ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return CountLocked(serial, state, false) > n; });
  }

 private:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    // Each change once: progress repeats the sending state.
    if (!events_.empty() && events_.back().serial == e.serial && events_.back().state == e.state &&
        events_.back().ended == e.ended) {
      return;
    }
    events_.push_back(e);
    cv_.notify_all();
  }
  int CountLocked(const std::string& serial, HandsetState state, bool ended) const {
    int n = 0;
    for (const Event& e : events_) n += e.serial == serial && e.state == state && e.ended == ended;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class StationRules : public EndToEnd {};

TEST_F(StationRules, AnUnansweredPortIsCheckedAgainAndADoneAdapterWaitsToBeUnplugged) {
  // SIMA's handset is off at first; SIMB is not one of the station's ports.
  auto a = StartSim({"--silent"}, "a");
  auto b = StartSim({}, "b");
  Plug({"a", "b"});
  FileRegistry registry(dir_ / "registry.reg");
  PosixSerialBackend serial;
  MessageLoop loop;
  Recorder seen;
  StationOptions options;
  options.image = dir_ / "fw.stf";
  options.ports = {"SIMA"};
  // Each session with a view of its own, as the command line gives them.
  const std::string file = dir_ / "registry.reg";
  options.make_registry = [file] { return std::make_unique<FileRegistry>(file); };
  options.scan_ms = 100;
  options.recheck_ms = 3000;
  options.forget_ms = 600;
  Station station(loop, options, registry, serial, seen);

  int code = -1;
  std::thread bench([&] {
    // Nobody answered: the handset is switched on, and the next check finds it.
    if (!seen.WaitForEnds("SIMA", HandsetState::kNoAnswer, 1, 30000)) return station.Interrupt(SIGTERM);
    a->Terminate();
    a->Wait(5000);
    a = StartSim({}, "a");
    if (!seen.WaitForEnds("SIMA", HandsetState::kUpgraded, 1, 60000)) return station.Interrupt(SIGTERM);
    // Upgraded and still plugged in (its handset restarting, say): left alone for
    // longer than the rule's time, each of the scans meanwhile.
    EXPECT_FALSE(seen.WaitForMore("SIMA", HandsetState::kChecking, 2, 1500));
    // Unplugged for twice the rule's 600 ms (the time is what is tested, not a wait for
    // something), then plugged in again: a new handset.
    Plug({"b"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    a->Wait(5000);
    a = StartSim({}, "a");
    Plug({"a", "b"});
    seen.WaitForEnds("SIMA", HandsetState::kUpgraded, 2, 60000);
    station.Interrupt(SIGTERM);
  });
  station.Start();
  code = loop.Run();
  bench.join();

  EXPECT_EQ(code, 143);
  EXPECT_EQ(seen.Count("SIMA", HandsetState::kNoAnswer, true), 1);
  EXPECT_EQ(seen.Count("SIMA", HandsetState::kUpgraded, true), 2);
  EXPECT_EQ(seen.Count("SIMA", HandsetState::kChecking, false), 3);
  EXPECT_EQ(seen.Count("SIMB", HandsetState::kChecking, false), 0);
  // Two handsets of one adapter, each a row of its own; the unanswered check shared the
  // first one's row.
  ASSERT_EQ(station.rows().size(), 2u);
  EXPECT_EQ(station.counts().upgraded, 2);
  b->Terminate();
  b->Wait(5000);
  if (a->running()) a->Terminate();
}

// With hot-plug events the view is read when the adapter goes and when it comes back,
// perhaps never in between: an adapter back after being gone long enough is new.
TEST_F(StationRules, WithHotPlugEventsOnlyAnAdapterBackAfterItsAbsenceIsNew) {
  auto a = StartSim({}, "a");
  Plug({"a"});
  FileRegistry registry(dir_ / "registry.reg");
  PosixSerialBackend serial;
  MessageLoop loop;
  Recorder seen;
  StationOptions options;
  options.image = dir_ / "fw.stf";
  options.scan_ms = 600000;  // no reading of the view but at the events below
  options.forget_ms = 600;
  Station station(loop, options, registry, serial, seen);

  std::thread bench([&] {
    if (!seen.WaitForEnds("SIMA", HandsetState::kUpgraded, 1, 60000)) return station.Interrupt(SIGTERM);
    a->Wait(5000);
    Plug({});
    station.Rescan();  // the removal's event
    // Away for longer than the rule's 600 ms: the time itself is what is tested.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    a = StartSim({}, "a");
    Plug({"a"});
    station.Rescan();  // the addition's event
    seen.WaitForEnds("SIMA", HandsetState::kUpgraded, 2, 60000);
    station.Interrupt(SIGTERM);
  });
  station.Start();
  EXPECT_EQ(loop.Run(), 143);
  bench.join();
  EXPECT_EQ(seen.Count("SIMA", HandsetState::kUpgraded, true), 2);
  if (a->running()) a->Terminate();
}

}  // namespace
}  // namespace qv::test
