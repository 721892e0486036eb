// Station mode as a bench uses it: qv-upgrader-cli --station against several simulated
// handsets on pseudo-terminals, plugged in and unplugged while it runs (the registry
// file changes as a kernel's view would), in real time.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "end_to_end_fixture.h"
#include "station/station.h"

namespace qv::test {
namespace {

class StationEndToEnd : public EndToEnd {
 protected:
  std::string SimReport(const std::string& link) {
    std::ifstream in(dir_ / (link + ".json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Two handsets at the start, two plugged in while those are being upgraded; one of the later ones
// has a newer MMI than the image and one comes back from its USB reset under another
// name. Each is upgraded once, in parallel; the refusal makes the exit status 1.
TEST_F(StationEndToEnd, HandsetsPluggedInAtAnyTimeAreEachUpgradedOnce) {
  UseImage({.mmi = " SOCQV_1.05_XX_MRL_BUILD Jan 15 2024 12:34:56"});
  auto a = StartSim({}, "a");
  auto b = StartSim({}, "b");
  Plug({"a", "b"});
  auto station = StartStation({"--handsets", "4", "--run-log", dir_ / "run.jsonl"});
  // The later two come while the first two are being upgraded.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string out = station->Stdout();
        return out.find("SIMA") != std::string::npos && out.find("SIMB") != std::string::npos &&
               out.find("started sending") != out.rfind("started sending");
      },
      60000))
      << station->Stdout();
  auto c = StartSim({"--rename-at-reset"}, "c");
  auto d = StartSim({"--mmi", "1.06_XX_MRL_Jan 15 2024 12:34:56"}, "d");
  Plug({"a", "b", "c", "d"});

  ASSERT_EQ(station->Wait(120000), 1) << station->Stdout() << station->Stderr();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 4u) << station->Stdout();
  for (const char* serial : {"SIMA", "SIMB", "SIMC"}) {
    EXPECT_EQ(reports.at(serial)["result"].string, "upgraded") << serial;
    EXPECT_EQ(reports.at(serial)["exit_code"].number, 0) << serial;
  }
  EXPECT_EQ(reports.at("SIMC")["port"].string, std::string(dir_ / "c-2"));
  EXPECT_EQ(reports.at("SIMD")["result"].string, "refused");
  EXPECT_EQ(reports.at("SIMD")["message"].string, "The selected SW is lower version!");
  EXPECT_EQ(reports.at("SIMD")["handset"]["mmi"].string,
            "+SYSVER: QV_MMI 1.06_XX_MRL_Jan 15 2024 12:34:56");
  for (auto* sim : {a.get(), b.get(), c.get()}) EXPECT_EQ(sim->Wait(10000), 0);
  for (const char* link : {"a", "b", "c"}) {
    EXPECT_NE(SimReport(link).find("\"flash_matches\": true"), std::string::npos) << link;
  }
  // Event lines name the adapter, whatever its port is called; a new name is an event.
  EXPECT_NE(station->Stdout().find("SIMC: now on " + std::string(dir_ / "c-2")), std::string::npos)
      << station->Stdout();
  EXPECT_NE(station->Stdout().find("SIMC: upgraded"), std::string::npos) << station->Stdout();
  EXPECT_NE(station->Stdout().find("Station ended: 3 upgraded, 1 refused, 0 failed, 0 interrupted\n"
                                   "  upgraded: SIMA, SIMB, SIMC\n"
                                   "  refused: SIMD: The selected SW is lower version!\n"),
            std::string::npos)
      << station->Stdout();
  // The run's log for the factory's records: one JSON line per handset that ended.
  std::ifstream run_log(dir_ / "run.jsonl");
  std::map<std::string, std::string> logged;
  for (std::string line; std::getline(run_log, line);) {
    const auto entry = ParseJson(line);
    ASSERT_TRUE(entry) << line;
    logged[(*entry)["adapter"]["serial"].string] = (*entry)["result"].string;
  }
  EXPECT_EQ(logged, (std::map<std::string, std::string>{
                        {"SIMA", "upgraded"}, {"SIMB", "upgraded"}, {"SIMC", "upgraded"}, {"SIMD", "refused"}}));
  // Each handset's log in a file of its own.
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
    logs += e.path().extension() == ".log" ? 1 : 0;
  }
  EXPECT_EQ(logs, 4);
  d->Terminate();
  d->Wait(5000);
}

// Adapters whose serial numbers make awkward file names: one too long for a file name,
// two ("A/B" and "A_B") that come out as the same name. The station neither stops nor
// mixes them up: each handset gets a report and a log of its own.
TEST_F(StationEndToEnd, AdaptersWhoseSerialsMakeAwkwardFileNamesEachGetFilesOfTheirOwn) {
  auto a = StartSim({}, "a");
  auto b = StartSim({}, "b");
  auto c = StartSim({}, "c");
  const std::string long_serial(240, 'L');
  Plug({"a", "b", "c"}, {{"a", long_serial}, {"b", "A/B"}, {"c", "A_B"}});
  auto station = StartStation({"--handsets", "3"});
  ASSERT_EQ(station->Wait(120000), 0) << station->Stdout() << station->Stderr();
  std::multiset<std::string> serials;
  std::set<std::string> stems;
  for (const char* folder : {"reports", "logs"}) {
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / folder)) {
      const std::string name = e.path().filename().string();
      ++files;
      EXPECT_TRUE(name.starts_with(std::string(64, 'L') + "-") || name.starts_with("A_B-")) << name;
      EXPECT_LT(name.size(), 100u) << name;
      if (name.ends_with(".json")) {
        serials.insert(ReadReport(std::string(folder) + "/" + name)["adapter"]["serial"].string);
      }
    }
    EXPECT_EQ(files, 3) << folder;
  }
  EXPECT_EQ(serials, (std::multiset<std::string>{long_serial, "A/B", "A_B"}));
  for (const char* link : {"a", "b", "c"}) {
    EXPECT_EQ((link[0] == 'a' ? a : link[0] == 'b' ? b : c)->Wait(10000), 0) << link;
    EXPECT_NE(SimReport(link).find("\"flash_matches\": true"), std::string::npos) << link;
  }
}

// Links planted in the log folder under every name the station could give the next
// minute's logs: none is followed (the file they point to stays as it was) and each
// handset's log is written under a name of its own.
TEST_F(StationEndToEnd, LinksPlantedUnderTheLogsNamesAreNeverFollowed) {
  auto a = StartSim({}, "a");
  Plug({"a"});
  std::filesystem::create_directories(dir_ / "logs");
  WriteFile(dir_ / "victim", Bytes{'k', 'e', 'e', 'p'});
  const auto now = std::chrono::system_clock::now();
  for (int s = -2; s < 60; ++s) {
    HandsetView v;
    v.adapter_serial = "SIMA";
    v.started = now + std::chrono::seconds(s);
    ASSERT_EQ(symlink((dir_ / "victim").c_str(), (dir_ / ("logs/" + HandsetFileStem(v) + ".log")).c_str()), 0);
  }
  auto station = StartStation({"--handsets", "1"});
  ASSERT_EQ(station->Wait(60000), 0) << station->Stdout() << station->Stderr();
  EXPECT_EQ(a->Wait(10000), 0);
  std::ifstream victim(dir_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  int logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs")) {
    if (e.is_symlink()) continue;
    ++logs;
    EXPECT_TRUE(e.path().filename().string().ends_with("-2.log")) << e.path();
    EXPECT_GT(std::filesystem::file_size(e.path()), 0u) << e.path();
  }
  EXPECT_EQ(logs, 1);
}

// The report folder gone mid-run (a file in its place, which no user can write into):
// the station says so and goes on; the next handset is upgraded all the same.
TEST_F(StationEndToEnd, AReportThatCannotBeWrittenMidRunIsSaidAndTheStationGoesOn) {
  auto a = StartSim({}, "a");
  auto b = StartSim({}, "b");
  Plug({"a"});
  auto station = StartStation({"--handsets", "2"});
  ASSERT_EQ(a->Wait(60000), 0) << station->Stdout();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }, 10000));
  std::filesystem::remove_all(dir_ / "reports");
  WriteFile(dir_ / "reports", Bytes{'x'});
  Plug({"b"});
  EXPECT_EQ(station->Wait(60000), 0) << station->Stdout() << station->Stderr();
  EXPECT_EQ(b->Wait(10000), 0);
  EXPECT_NE(station->Stderr().find("qv-upgrader-cli: "), std::string::npos) << station->Stderr();
  EXPECT_NE(station->Stdout().find("Station ended: 2 upgraded, 0 refused, 0 failed, 0 interrupted"),
            std::string::npos)
      << station->Stdout();
}

// A file that is not an image ends the station at once with the reason, before any
// handset is touched: it is checked whole, as START checks it, not handset by handset.
TEST_F(StationEndToEnd, AFileThatIsNotAnImageEndsTheStationBeforeAnyHandset) {
  auto a = StartSim({}, "a");
  Plug({"a"});
  std::string archive;
  {
    std::ifstream in(dir_ / "fw.stf", std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string noise(100000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"random bytes", noise},
      {"an empty file", ""},
      {"an archive cut short", archive.substr(0, archive.size() / 2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(dir_ / "fw.stf", std::ios::binary | std::ios::trunc) << row.bytes;
    const auto started = std::chrono::steady_clock::now();
    auto station = StartStation({});
    EXPECT_EQ(station->Wait(10000), 2) << station->Stdout() << station->Stderr();
    EXPECT_LT(MsSince(started), 5000);
    EXPECT_NE(station->Stderr().find("fw.stf cannot be used: "), std::string::npos) << station->Stderr();
    EXPECT_EQ(station->Stdout().find("found on"), std::string::npos) << station->Stdout();
  }
  a->Terminate();
  a->Wait(5000);
  EXPECT_NE(SimReport("a").find("\"commands\": 0"), std::string::npos) << SimReport("a");
}

// The image file replaced in the middle of a run (by a file that is not an image at
// all): the station says so once and upgrades the next handset with the image it started
// with, bytes it loaded then.
TEST_F(StationEndToEnd, AnImageFileChangedMidRunIsSaidOnceAndTheRunKeepsItsImage) {
  auto a = StartSim({}, "a");
  auto b = StartSim({}, "b");
  Plug({"a"});
  auto station = StartStation({"--handsets", "2"});
  ASSERT_EQ(a->Wait(60000), 0) << station->Stdout();
  WriteFile(dir_ / "fw.new", Bytes(4096, 0x5a));
  std::filesystem::rename(dir_ / "fw.new", dir_ / "fw.stf");
  Plug({"b"});
  ASSERT_EQ(station->Wait(60000), 0) << station->Stdout() << station->Stderr();
  EXPECT_EQ(b->Wait(10000), 0);
  EXPECT_NE(SimReport("b").find("\"flash_matches\": true"), std::string::npos);
  const std::string out = station->Stdout();
  const std::string notice = "the image file changed; this station keeps the image it started with\n";
  const std::size_t at = out.find(notice);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(notice, at + 1), std::string::npos) << "said once\n" << out;
  EXPECT_NE(out.find("Station ended: 2 upgraded, 0 refused, 0 failed, 0 interrupted"), std::string::npos) << out;
}

// Told to take one handset, a station with two that answer upgrades one and says of the
// other that it was not taken, not that nobody answered; it counts as no handset.
TEST_F(StationEndToEnd, AHandsetBeyondTheNumberAskedForIsNotTaken) {
  auto a = StartSim({"--flash-ms", "20"}, "a");
  auto b = StartSim({"--flash-ms", "20"}, "b");
  Plug({"a", "b"});
  auto station = StartStation({"--handsets", "1"});
  ASSERT_EQ(station->Wait(60000), 0) << station->Stdout() << station->Stderr();
  const std::string out = station->Stdout();
  EXPECT_EQ(Reports().size(), 1u) << out;
  EXPECT_NE(out.find(": not taken: 1 handset already found"), std::string::npos) << out;
  EXPECT_NE(out.find("fw.stf (MMI SOCQV_"), std::string::npos) << "the heading names the image's version\n" << out;
  EXPECT_EQ(out.find("no handset answered"), std::string::npos) << out;
  EXPECT_NE(out.find("Station ended: 1 upgraded, 0 refused, 0 failed, 0 interrupted"), std::string::npos)
      << out;
  for (auto* sim : {a.get(), b.get()}) {
    sim->Terminate();
    sim->Wait(5000);
  }
}

// One handset unplugged in the middle of its transfer: its report says the cable was
// lost, the others complete.
TEST_F(StationEndToEnd, AHandsetUnpluggedMidTransferFailsAloneWhileTheOthersComplete) {
  auto a = StartSim({"--flash-ms", "20"}, "a");
  auto b = StartSim({"--vanish-at", "5"}, "b");
  auto c = StartSim({"--flash-ms", "20"}, "c");
  Plug({"a", "b", "c"});
  auto station = StartStation({"--handsets", "3"});
  ASSERT_EQ(station->Wait(120000), 1) << station->Stdout() << station->Stderr();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u) << station->Stdout();
  EXPECT_EQ(reports.at("SIMB")["result"].string, "failed");
  EXPECT_TRUE(reports.at("SIMB")["message"].string.starts_with("Cable connection lost!"))
      << reports.at("SIMB")["message"].string;
  EXPECT_NE(station->Stdout().find("SIMB: failed: Cable connection lost!"), std::string::npos)
      << station->Stdout();
  for (const char* serial : {"SIMA", "SIMC"}) {
    EXPECT_EQ(reports.at(serial)["result"].string, "upgraded") << serial;
  }
  EXPECT_EQ(a->Wait(10000), 0);
  EXPECT_EQ(c->Wait(10000), 0);
  EXPECT_NE(SimReport("a").find("\"flash_matches\": true"), std::string::npos);
  EXPECT_NE(SimReport("c").find("\"flash_matches\": true"), std::string::npos);
  b->Terminate();
  b->Wait(5000);
}

// Ctrl+C while three handsets are being upgraded: every session ends in order (its port
// closed, its report written as interrupted) within three seconds, and the station
// exits 130.
TEST_F(StationEndToEnd, CtrlCEndsEveryRunningSessionInOrder) {
  std::vector<std::unique_ptr<Process>> sims;
  for (const char* link : {"a", "b", "c"}) sims.push_back(StartSim({"--flash-ms", "400"}, link));
  Plug({"a", "b", "c"});
  auto station = StartStation({});
  const auto sending = [&] {
    const std::string out = station->Stdout();
    int n = 0;
    for (std::size_t at = out.find("started sending"); at != std::string::npos;
         at = out.find("started sending", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sending() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(sending(), 3) << station->Stdout();
  const auto signalled = std::chrono::steady_clock::now();
  station->Signal(SIGINT);
  EXPECT_EQ(station->Wait(10000), 130) << station->Stdout() << station->Stderr();
  const long long ms = MsSince(signalled);
  std::printf("Ctrl+C with three sessions running: the station ended after %lld ms\n", ms);
  EXPECT_LT(ms, 3000);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u) << station->Stdout();
  for (const auto& [serial, r] : reports) {
    EXPECT_EQ(r["result"].string, "interrupted") << serial;
    EXPECT_EQ(r["exit_code"].number, 130) << serial;
  }
  // A signal ends the run with its summary too; each handset stopped mid-transfer is
  // said to wait in its download mode.
  const std::string out = station->Stdout();
  EXPECT_NE(out.find("Interrupted.\nStation ended: 0 upgraded, 0 refused, 0 failed, 3 interrupted\n"),
            std::string::npos)
      << out;
  for (const char* serial : {"SIMA", "SIMB", "SIMC"}) {
    EXPECT_NE(out.find(std::string("  interrupted: ") + serial +
                       ": Interrupted. The handset may still be in its download mode"),
              std::string::npos)
        << serial << "\n" << out;
  }
  // Every port was closed: each can be had exclusively again.
  for (const char* link : {"a", "b", "c"}) {
    const int fd = open((dir_ / link).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << link;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << link;
    close(fd);
  }
  for (auto& sim : sims) {
    sim->Terminate();
    sim->Wait(5000);
  }
}

}  // namespace
}  // namespace qv::test
