// Image handling against its yardsticks, measured side by side in one run:
//  - the version-text scan of parse_image over a 29 MiB image, against one memchr pass
//    over the same bytes (target: at most 3 times as long);
//  - the peak memory load_image adds when it reads a 29 MiB archive entry (target: at
//    most the image's size plus 1 MiB), measured in a fresh process.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_scan.h"
#include "sim/headless_worker.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 29u * 1048576;

// Firmware-like bytes (never 0xEE, so that memchr has to read them all) with the
// version texts in place.
std::vector<std::uint8_t> MakeImage() {
  std::vector<std::uint8_t> image(kImageSize);
  std::uint32_t x = 7;
  for (auto& b : image) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
    if (b == 0xEE) b = 0x11;
  }
  auto put = [&](std::size_t at, const std::string& s) {
    std::memcpy(image.data() + at, s.data(), s.size() + 1);
  };
  put(kBspOffset, "S8MAAZ01234 V2.1.0");
  put(20'000'000, std::string(kStackMarker) + "QV_SOC_TYPE_MRL_NORMAL_V1.2.3");
  put(20'100'000, " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56");
  return image;
}

template <typename F>
double BestSeconds(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: loads the archive at `path` and prints the peak memory before and after.
int LoadPeakChild(const char* path) {
  sim::HeadlessWorker headless;
  CUpgradeWorker& worker = headless.worker;
  const long before = PeakKiB();
  worker.image().path = path;
  const int ok = worker.image_store().load_image();
  const long after = PeakKiB();
  std::printf("%d %ld %ld\n", ok, before, after);
  return ok == 1 ? 0 : 1;
}

}  // namespace

// Writes a zip archive holding one "SOCQV_" entry (defined with the tests' builder).
void WriteArchive(const std::string& path, const std::vector<std::uint8_t>& image);

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load-peak") return LoadPeakChild(argv[2]);

  const auto image = MakeImage();

  // The scan of parse_image against memchr.
  std::size_t texts = 0;
  const double scan = BestSeconds(7, [&] {
    ScanImageTexts(image, [&](ImageText, std::string_view) { ++texts; });
  });
  const void* hit = nullptr;
  const double plain = BestSeconds(7, [&] {
    hit = std::memchr(image.data(), 0xEE, image.size());
    asm volatile("" : : "g"(hit) : "memory");
  });
  std::printf("parse_image scan of 29 MiB: %.2f ms, memchr: %.2f ms, ratio %.2f (target <= 3)\n",
              scan * 1e3, plain * 1e3, scan / plain);

  // The whole parse_image on the worker, for the record.
  {
    sim::HeadlessWorker headless;
    CUpgradeWorker& worker = headless.worker;
    image_buffer_s& img = worker.image();
    img.data.reset(new std::uint8_t[image.size()]);
    std::memcpy(img.data.get(), image.data(), image.size());
    img.length = img.send_length = image.size();
    img.from_archive = true;
    bool ok = false;
    const double parse = BestSeconds(5, [&] { ok = worker.image_parser().parse_image(worker.image()); });
    std::printf("parse_image (whole, with its log lines): %.2f ms, %s, ratio to memchr %.2f\n",
                parse * 1e3, ok ? "accepted" : "REFUSED", parse / plain);
  }

  // Peak memory of load_image, in a fresh process.
  char dir[] = "/tmp/qv-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string zip = std::string(dir) + "/fw.stf";
  WriteArchive(zip, image);
  std::string out;
  {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      execl("/proc/self/exe", argv[0], "--load-peak", zip.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
  }
  unlink(zip.c_str());
  rmdir(dir);
  int ok = 0;
  long before = 0, after = 0;
  if (std::sscanf(out.c_str(), "%d %ld %ld", &ok, &before, &after) != 3 || ok != 1) {
    std::printf("load_image peak memory: the load failed (%s)\n", out.c_str());
    return 1;
  }
  const double added_mib = static_cast<double>(after - before) / 1024.0;
  std::printf("load_image of a 29 MiB entry: peak memory grew by %.2f MiB, image 29.00 MiB, "
              "overhead %.2f MiB (target <= 1)\n",
              added_mib, added_mib - 29.0);
  return 0;
}
