// Station mode at scale: eight simulated handsets whose lines are paced at 460800 baud
// (20 ms to flash each segment), all upgraded by one qv-upgrader-cli --station. For each
// handset the transfer's time after "+START" is compared with its ideal (every frame
// byte at line rate plus the flash times); the station's own CPU time is compared with
// the wire time, and its peak memory with the image plus 4 MiB per handset.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_spawn.h"

namespace {

namespace fs = std::filesystem;

// Sets the number of simulators, registry entries and ports, the count passed to the station, and
// the memory budget, so they all change together.
constexpr int kHandsets = 8;
// Ten bits on the line carry one byte. The ideal times divide by this, so it has to agree with the
// "--line-baud" value given to the simulators.
constexpr double kLineBytesPerSecond = 46080.0;  // 460800 baud, 8N1

using qv::bench::Read;
using qv::bench::Spawn;

// "h3", "sim3.json": a file of handset `i` (formatted: GCC 12 at -O3 takes
// "text" + std::to_string(i) for an overlapping copy).
std::string Named(const char* prefix, int i, const char* suffix = "") {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d%s", prefix, i, suffix);
  return name;
}

// A number after "key": in a report's JSON text; -1 when missing.
double Number(const std::string& json, const std::string& key) {
  // Matches the quoted key, a colon and exactly one space. The value starts key.size() + 4
  // characters on: for finish_ms that is 9 + 4 = 13.
  const auto at = json.find("\"" + key + "\": ");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 4);
}

}  // namespace

// The stages depend on each other: the image and registry must exist before the simulators and the
// station start, and the reports are read only after the simulators have ended.
int main(int argc, char** argv) {
  const double image_mib = argc > 1 ? std::atof(argv[1]) : 4.0;
  // The process id in the name keeps runs going on at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / Named("qv-station-bench-", static_cast<int>(getpid()));
  fs::create_directories(work / "tmp");
  const std::string image = work / "firmware.stf";
  {
    // A failed Spawn gives -1 and leaves status at 0, which is why p is tested as well as status.
    const pid_t p = Spawn({QV_MAKE_IMAGE_BIN, image, std::to_string(image_mib)}, {}, work / "image.out");
    int status = 0;
    waitpid(p, &status, 0);
    if (p < 0 || status != 0) {
      std::fprintf(stderr, "station bench: the image could not be made\n");
      return 1;
    }
  }
  std::ofstream reg(work / "registry.reg");
  reg << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
  for (int i = 0; i < kHandsets; ++i) {
    reg << "\"\\\\Device\\\\VCP" << i << "\"=\"" << (work / Named("h", i)).string() << "\"\n";
  }
  // Each adapter's PortName repeats the path from the serial-port map, which is also the path its
  // simulator gets as "--link".
  for (int i = 0; i < kHandsets; ++i) {
    reg << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+BENCH" << i
        << "\\0000\\Device Parameters]\n\"PortName\"=\"" << (work / Named("h", i)).string()
        << "\"\n";
  }
  // Closing flushes the text to disk before any process that is pointed at it starts.
  reg.close();
  const std::map<std::string, std::string> env = {{"QV_REGISTRY_FILE", work / "registry.reg"},
                                                  {"XDG_CONFIG_HOME", work / "config"},
                                                  {"TMPDIR", work / "tmp"},
                                                  {"XDG_RUNTIME_DIR", work / "tmp"}};
  std::vector<pid_t> sims;
  for (int i = 0; i < kHandsets; ++i) {
    sims.push_back(Spawn({QV_SIM_BIN, "--link", work / Named("h", i), "--image", image, "--report",
                          work / Named("sim", i, ".json"), "--exit-after-finish", "--line-baud",
                          "460800", "--flash-ms", "20"},
                         env, work / Named("sim", i, ".out")));
  }
  for (int i = 0; i < kHandsets; ++i) {
    // Polls the simulator's output for at most 200 x 25 ms = 5 s.
    for (int t = 0; t < 200 && Read(work / Named("sim", i, ".out")).find("ready") == std::string::npos; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // The clock starts after the wait for the simulators, so their start-up does not count in the
  // wall time.
  const auto started = std::chrono::steady_clock::now();
  const pid_t station =
      Spawn({QV_CLI_BIN, "--station", "--handsets", std::to_string(kHandsets), "--report-dir",
             work / "reports", image},
            env, work / "station.out");
  int status = 0;
  rusage usage{};
  // wait4 returns the resource usage of this one child, which keeps the simulators and the image
  // maker out of the CPU and memory figures.
  wait4(station, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const pid_t p : sims) {
    int s = 0;
    // waitpid with WNOHANG gives 0 while the simulator still runs, so each one has up to 5 s to
    // end by itself after its handset finishes.
    for (int t = 0; t < 200 && waitpid(p, &s, WNOHANG) == 0; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(p, SIGTERM);
    waitpid(p, &s, 0);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("station bench: the station did not upgrade every handset:\n%s\n",
                Read(work / "station.out").c_str());
    return 1;
  }

  double worst = 0, wire_total = 0;
  bool all_match = true;
  for (int i = 0; i < kHandsets; ++i) {
    const std::string r = Read(work / Named("sim", i, ".json"));
    const double actual = (Number(r, "finish_ms") - Number(r, "start_ms")) / 1000.0;
    // For example, 4608000 line bytes and 640 ms of flashing give 100 + 0.64 = 100.64 s; an actual
    // 102 s is then a ratio of about 1.014.
    const double ideal = Number(r, "line_bytes") / kLineBytesPerSecond + Number(r, "flash_time_ms") / 1000.0;
    all_match = all_match && r.find("\"flash_matches\": true") != std::string::npos;
    worst = std::max(worst, actual / ideal);
    wire_total += ideal;
    std::printf("handset %d: transfer %.2f s, ideal %.2f s, ratio %.3f\n", i, actual, ideal, actual / ideal);
  }
  // User and system time together, with the microseconds scaled to seconds.
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  struct stat st {};
  stat(image.c_str(), &st);
  const double image_bytes = image_mib * 1048576.0;
  // Linux reports ru_maxrss in KiB.
  const double peak = usage.ru_maxrss * 1024.0;
  // With the default 4 MiB image this is 4 + 8 x 4 = 36 MiB.
  const double budget = image_bytes + kHandsets * 4.0 * 1048576.0;
  std::printf("station: %d handsets in %.1f s; every flash matches: %s\n", kHandsets, wall,
              all_match ? "yes" : "NO");
  std::printf("worst transfer ratio %.3f (target <= 1.02)\n", worst);
  // Total CPU over the summed ideal times: 8 s against 800 s prints 1 %.
  std::printf("station CPU %.2f s = %.2f %% of the wire time per handset (%.2f s; target < 2 %%)\n",
              cpu, 100.0 * cpu / wire_total, wire_total / kHandsets);
  std::printf("station peak memory %.1f MiB; budget %.1f MiB (image %.1f MiB + 4 MiB x %d)\n",
              peak / 1048576.0, budget / 1048576.0, image_bytes / 1048576.0, kHandsets);
  fs::remove_all(work);
  // Only the flash comparison decides the exit status here; the ratio, CPU and memory targets are
  // printed but not enforced.
  return all_match ? 0 : 1;
}
