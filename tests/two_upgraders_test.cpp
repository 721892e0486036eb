// Two upgraders on one bench: two stations, or a station and a command line on one of
// its ports, as processes against simulated handsets on pseudo-terminals. Each handset
// is upgraded by one of them, whole; the other says who has it and leaves it alone.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "end_to_end_fixture.h"
#include "platform/adapter_lock.h"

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

// One lock per adapter for every upgrader of the machine: whatever the umask of the one
// that made the lock file, and however the second one spells the port (a link to it, as
// /dev/serial/by-id/… is), the second is turned away with who has the handset. As
// root, the second runs as an ordinary user, who gets past no permission.
TEST_F(TwoUpgraders, OneLockPerAdapterWhateverItsSpellingAndWhoeverMadeIt) {
  const std::string locks = dir_ / "locks";
  std::filesystem::create_directories(locks);
  ASSERT_EQ(chmod(locks.c_str(), 01777), 0);  // as /run/lock
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  env_["QV_LOCK_DIR"] = locks;
  ASSERT_EQ(symlink((dir_ / "a").c_str(), (dir_ / "by-id-a").c_str()), 0);
  Plug({"a"});
  auto a = StartSim({"--flash-ms", "300"}, "a");
  auto holder = std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", QV_CLI_BIN, dir_ / "fw.stf"},
      Environment(), dir_.path(), "holder");
  ASSERT_TRUE(holder->WaitForOutput("%", 60000)) << holder->Stdout() << holder->Stderr();
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(locks)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 1);

  std::vector<std::string> argv;
  if (getuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
            "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {QV_CLI_BIN, "--port", dir_ / "by-id-a", "--yes", dir_ / "fw.stf"});
  Process second(argv, Environment(), dir_.path(), "second");
  EXPECT_EQ(second.Wait(30000), 1) << second.Stdout();
  EXPECT_NE(second.Stderr().find("by-id-a is in use by another upgrader (process " + std::to_string(holder->pid()) +
                                 "): this one leaves it alone."),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(holder->Wait(120000), 0) << holder->Stderr();
  EXPECT_EQ(a->Wait(10000), 0);
  EXPECT_NE(SimReport("a").find("\"flash_matches\": true"), std::string::npos);
}

// Without a lock no port is touched, by the command line or by a station, and the user
// is told what to mend: a lock folder that is not there, something else than a lock
// file under its name.
TEST_F(TwoUpgraders, WithoutALockNoPortIsTouched) {
  const std::string locks = dir_ / "locks";
  std::filesystem::create_directories(locks);
  const std::string fifo = locks + "/" + FileAdapterLocks::FileNameFor("adapter VID_0403+PID_6001+SIMA");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string dir, words;
  } cases[] = {{dir_ / "missing", "the lock folder " + dir_ / "missing" + " does not exist"},
               {locks, "the lock file " + fifo + " is not a regular file"}};
  auto sim = StartSim({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    env_["QV_LOCK_DIR"] = c.dir;
    auto cli = StartCli({});
    EXPECT_EQ(cli->Wait(30000), 1);
    EXPECT_NE(cli->Stderr().find("handset was left alone: without a lock another upgrader could write the "
                                 "same handset, and none could be had: " + c.words),
              std::string::npos)
        << cli->Stderr();
    auto station = StartStation({"--handsets", "1"});
    ASSERT_TRUE(station->WaitForOutput(c.words, 30000)) << station->Stdout() << station->Stderr();
    station->Signal(SIGINT);
    station->Wait(10000);
  }
  sim->Terminate();
  sim->Wait(5000);
  EXPECT_NE(Report().find("\"commands\": 0\n"), std::string::npos) << "the handset was talked to\n" << Report();
}

}  // namespace
}  // namespace qv::test
