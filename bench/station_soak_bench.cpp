// A shift at a bench, shortened: 200 handsets through one qv-upgrader-cli --station,
// eight at a time on unpaced simulators, each on an adapter of its own (a new serial
// number per handset, as a bench that plugs one in as soon as a slot frees). The
// station's resident memory and open descriptors are read from /proc after a warm-up
// and again near the end: over a shift they must stay flat (memory within 2 MiB).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Read;
using qv::bench::Spawn;

constexpr int kSlots = 8;
constexpr int kWarmUp = 24;

std::string Text(const char* prefix, int i, const char* suffix = "") {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d%s", prefix, i, suffix);
  return name;
}

// The station's resident memory in KiB and its open descriptors.
struct Sample {
  long rss_kib = -1;
  long fds = -1;
};

Sample SampleOf(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  }
  std::error_code ec;
  s.fds = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// Handsets the station has finished with: one report each.
int Ended(const fs::path& reports) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(reports, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += it->path().extension() == ".json" ? 1 : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path work = fs::temp_directory_path() / Text("qv-station-soak-", static_cast<int>(getpid()));
  fs::create_directories(work / "tmp");
  const std::string image = work / "firmware.stf";
  {
    const pid_t p = Spawn({QV_MAKE_IMAGE_BIN, image, "1"}, {}, work / "image.out");
    int status = 0;
    waitpid(p, &status, 0);
    if (p < 0 || status != 0) {
      std::fprintf(stderr, "station soak: the image could not be made\n");
      return 1;
    }
  }
  const std::map<std::string, std::string> env = {{"QV_REGISTRY_FILE", work / "registry.reg"},
                                                  {"XDG_CONFIG_HOME", work / "config"},
                                                  {"TMPDIR", work / "tmp"},
                                                  {"XDG_RUNTIME_DIR", work / "tmp"},
                                                  {"QV_LOCK_DIR", work / "tmp"}};
  // Which handset (by number) is on each slot now; -1: none.
  std::vector<int> on_slot(kSlots, -1);
  std::vector<pid_t> sim_of(kSlots, -1);
  auto write_registry = [&] {
    std::ofstream reg(work / "registry.new");
    reg << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    for (int s = 0; s < kSlots; ++s) {
      if (on_slot[s] >= 0) reg << "\"\\\\Device\\\\VCP" << s << "\"=\"" << (work / Text("h", s)).string() << "\"\n";
    }
    for (int s = 0; s < kSlots; ++s) {
      if (on_slot[s] < 0) continue;
      reg << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SOAK" << on_slot[s]
          << "\\0000\\Device Parameters]\n\"PortName\"=\"" << (work / Text("h", s)).string() << "\"\n";
    }
    reg.close();
    fs::rename(work / "registry.new", work / "registry.reg");
  };
  int started_handsets = 0;
  auto plug = [&](int slot) {
    const int n = started_handsets++;
    sim_of[slot] = Spawn({QV_SIM_BIN, "--link", work / Text("h", slot), "--image", image, "--report",
                          work / Text("sim", n, ".json"), "--exit-after-finish"},
                         env, work / Text("sim", n, ".out"));
    for (int t = 0; t < 200 && Read(work / Text("sim", n, ".out")).find("ready") == std::string::npos; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    on_slot[slot] = n;
  };
  for (int s = 0; s < kSlots && started_handsets < total; ++s) plug(s);
  write_registry();

  const auto began = std::chrono::steady_clock::now();
  const pid_t station = Spawn({QV_CLI_BIN, "--station", "--handsets", std::to_string(total), "--report-dir",
                               work / "reports", image},
                              env, work / "station.out");
  Sample warm, late;
  int status = 0;
  bool station_ended = false;
  const auto deadline = began + std::chrono::minutes(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(station, &status, WNOHANG) == station) {
      station_ended = true;
      break;
    }
    const int ended = Ended(work / "reports");
    if (warm.rss_kib < 0 && ended >= kWarmUp) warm = SampleOf(station);
    if (ended < total - kSlots) late = SampleOf(station);
    // A finished handset's simulator exits: its slot takes the next handset.
    bool changed = false;
    for (int s = 0; s < kSlots; ++s) {
      int sim_status = 0;
      if (sim_of[s] > 0 && waitpid(sim_of[s], &sim_status, WNOHANG) == sim_of[s]) {
        sim_of[s] = -1;
        on_slot[s] = -1;
        changed = true;
        if (started_handsets < total) plug(s);
      }
    }
    if (changed) write_registry();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!station_ended) {
    kill(station, SIGTERM);
    waitpid(station, &status, 0);
  }
  for (const pid_t p : sim_of) {
    if (p <= 0) continue;
    kill(p, SIGTERM);
    waitpid(p, nullptr, 0);
  }
  int matching = 0;
  for (int n = 0; n < started_handsets; ++n) {
    matching += Read(work / Text("sim", n, ".json")).find("\"flash_matches\": true") != std::string::npos;
  }
  const bool upgraded_all = station_ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && matching == total;
  std::printf("station soak: %d handsets (%d at a time, unpaced) in %.1f s, %.2f s each; every flash matches: %s\n",
              total, kSlots, wall, wall / total, upgraded_all ? "yes" : "NO");
  std::printf("station after %d handsets: RSS %.1f MiB, %ld fds; after %d: RSS %.1f MiB, %ld fds\n", kWarmUp,
              warm.rss_kib / 1024.0, warm.fds, total - kSlots, late.rss_kib / 1024.0, late.fds);
  const double growth_mib = (late.rss_kib - warm.rss_kib) / 1024.0;
  // A session starting or ending holds a descriptor or two more than one sending: the
  // count may differ by a few with the moment, never grow with the handsets.
  const bool flat = warm.rss_kib > 0 && late.rss_kib > 0 && growth_mib <= 2.0 && late.fds <= warm.fds + kSlots;
  std::printf("memory over the shift: %+.2f MiB (target within 2 MiB), fds %+ld: %s\n", growth_mib,
              late.fds - warm.fds, flat ? "flat" : "GROWS");
  if (!upgraded_all) std::printf("%s\n", Read(work / "station.out").substr(0, 4000).c_str());
  fs::remove_all(work);
  return upgraded_all && flat ? 0 : 1;
}
