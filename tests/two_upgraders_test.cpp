// Two upgraders on one bench: two stations, or a station and a command line on one of
// its ports, as processes against simulated handsets on pseudo-terminals. Each handset
// is upgraded by one of them, whole; the other says who has it and leaves it alone.
#include <signal.h>

#include <regex>

#include "end_to_end_fixture.h"

namespace qv::test {
namespace {

class TwoUpgraders : public EndToEnd {
 protected:
  std::string SimReport(const std::string& link) {
    std::ifstream in(dir_ / (link + ".json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // "Station ended: N upgraded, …": N, or -1 when the summary is missing or has failures.
  static int UpgradedIn(const std::string& out) {
    std::smatch m;
    static const std::regex summary("Station ended: ([0-9]+) upgraded, 0 refused, 0 failed, 0 interrupted");
    return std::regex_search(out, m, summary) ? std::stoi(m[1]) : -1;
  }
};

TEST_F(TwoUpgraders, TwoStationsOnOneBenchUpgradeEachHandsetOnce) {
  auto a = StartSim({}, "a");
  auto b = StartSim({}, "b");
  auto c = StartSim({}, "c");
  Plug({"a", "b", "c"});
  auto first = StartStation({}, "first");
  auto second = StartStation({}, "second");
  for (const char* link : {"a", "b", "c"}) {
    auto& sim = link[0] == 'a' ? a : link[0] == 'b' ? b : c;
    EXPECT_EQ(sim->Wait(90000), 0) << link << "\n" << first->Stdout() << second->Stdout();
    EXPECT_NE(SimReport(link).find("\"flash_matches\": true"), std::string::npos) << link;
  }
  first->Signal(SIGINT);
  second->Signal(SIGINT);
  EXPECT_EQ(first->Wait(10000), 130);
  EXPECT_EQ(second->Wait(10000), 130);
  const std::string one = first->Stdout(), two = second->Stdout();
  EXPECT_EQ(UpgradedIn(one) + UpgradedIn(two), 3) << one << two;
  // The one that lost a handset said who had it.
  const std::string by_first = "in use by another upgrader (process " + std::to_string(first->pid()) + ")";
  const std::string by_second = "in use by another upgrader (process " + std::to_string(second->pid()) + ")";
  EXPECT_TRUE(two.find(by_first) != std::string::npos || one.find(by_second) != std::string::npos)
      << one << two;
}

TEST_F(TwoUpgraders, ACommandLineOnAPortAStationIsUpgradingLeavesItAlone) {
  auto a = StartSim({"--flash-ms", "300"}, "a");
  Plug({"a"});
  auto station = StartStation({});
  ASSERT_TRUE(station->WaitForOutput("started sending", 60000)) << station->Stdout();
  const auto started = std::chrono::steady_clock::now();
  auto cli = StartCli({"--port", dir_ / "a"});
  EXPECT_NE(cli->Wait(20000), 0);
  std::printf("the command line left the station's handset after %lld ms\n", MsSince(started));
  EXPECT_NE(cli->Stderr().find("a is in use by another upgrader (process " + std::to_string(station->pid()) +
                               "): this one leaves it alone."),
            std::string::npos)
      << cli->Stderr();
  EXPECT_EQ(a->Wait(90000), 0) << station->Stdout();
  EXPECT_NE(SimReport("a").find("\"flash_matches\": true"), std::string::npos);
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(10000), 130);
  EXPECT_EQ(UpgradedIn(station->Stdout()), 1) << station->Stdout();
}

}  // namespace
}  // namespace qv::test
