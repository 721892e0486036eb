// The tool's own work during a transfer against the time the bytes spend on the line.
//
// A whole 29 MiB transfer runs in-process against a handset that answers at once
// (setup, every segment, finish) over the in-memory port: what is measured is the
// worker thread's CPU time for compressing, framing, logging and handling responses,
// beside the time the frames it sent take on a 460800-baud 8N1 line (46080 bytes/s).
// Target: the tool's work under 2 % of the wire time.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "sim/headless_worker.h"

namespace {

using namespace qv;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::uint8_t> Response(std::uint8_t cmd, std::uint16_t seg,
                                   const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> frame(body.size() + kFrameOverhead);
  BuildPacket(frame, cmd, seg, body, static_cast<std::uint32_t>(body.size()));
  frame[4] = RC_OK;
  const std::uint32_t crc = Crc32({frame.data() + 2, 13});
  for (int i = 0; i < 4; ++i) frame[15 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return frame;
}

long PeakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace

void WriteArchive(const std::string& path, const std::vector<std::uint8_t>& image);

namespace {

// Writes the image as an archive, then measures a fresh process that loads it and
// transfers it: what one 29 MiB upgrade costs in memory.
int PeakOfAWholeUpgrade(const char* self, const std::vector<std::uint8_t>& image) {
  char dir[] = "/tmp/qv-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string zip = std::string(dir) + "/fw.stf";
  WriteArchive(zip, image);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", self, "--upgrade", zip.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(zip.c_str());
  rmdir(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kSize = 29u * 1048576;
  const bool child = argc == 3 && std::string(argv[1]) == "--upgrade";
  const long before_kib = PeakKiB();
  // Firmware-like: code-like noise with stretches of padding.
  std::vector<std::uint8_t> image;
  if (!child) {
    image.resize(kSize);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < kSize; ++i) {
      x = x * 1664525 + 1013904223;
      image[i] = (i / 8192) % 4 == 3 ? 0xFF : static_cast<std::uint8_t>(x >> 24);
    }
    // Version texts, so that the image loads like a real one.
    auto put = [&](std::size_t at, const std::string& text) {
      std::memcpy(image.data() + at, text.c_str(), text.size() + 1);
    };
    put(85, "S8MAAZ01234 V2.1.0");
    put(150000, "A0712639-C1F7-43ad-887E-42BA1473A4BBQV_SOC_TYPE_MRL_NORMAL_V1.2.3");
    put(170000, " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56");
  }

  sim::HeadlessWorker headless;
  CUpgradeWorker& worker = headless.worker;
  MessageLoop& loop = headless.loop;
  sim::NullFrontEnd& front = headless.front;
  auto& device = headless.serial.AddPort("ttyUSB0");

  std::uint64_t wire_bytes = 0;
  std::vector<std::uint8_t> setup_body(111, 0);
  setup_body[0] = 1;
  {
    const std::uint32_t crc = Crc32({setup_body.data(), 107});
    for (int i = 0; i < 4; ++i) setup_body[107 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  device.OnWrite([&](std::span<const std::uint8_t> frame) {
    wire_bytes += frame.size();
    const PacketHeader h = SentHeader(frame);
    if (h.cmd == CMD_SETUP) device.Send(Response(RSP_SETUP, 0, setup_body));
    if (h.cmd == CMD_WRITE) device.Send(Response(RSP_WRITE, h.seg, {}));
    if (h.cmd == CMD_FINISH) device.Send(Response(RSP_FINISH, 0, {}));
  });

  image_buffer_s& img = worker.image();
  if (child) {
    img.path = argv[2];
    if (worker.image_store().load_image() != 1) return 1;
  } else {
    img.data.reset(new std::uint8_t[kSize]);
    std::memcpy(img.data.get(), image.data(), kSize);
    img.length = img.send_length = kSize;
    img.from_archive = true;
    update_segment_count(img);
  }
  img.with_bootloader = 1;
  worker.fields().m_nBaudRate = 460800;
  worker.com().PortOpen("ttyUSB0", 460800, 8, "NONE", 1);
  loop.RunUntilIdle();
  worker.com().m_nRxMode = 1;
  worker.fields().m_bDownloadPhase = true;

  const double start = ThreadCpuSeconds();
  worker.engine().SendSetup(
      {&img, worker.versions().target_bsp.valid, worker.versions().image_stack.text});
  loop.RunUntilIdle();
  const double cpu = ThreadCpuSeconds() - start;

  if (child) {
    const double added = static_cast<double>(PeakKiB() - before_kib) / 1024.0;
    std::printf("peak memory of a whole 29 MiB upgrade (load and transfer): %.1f MiB above the "
                "program's start; image 29.0 MiB + 32 MiB allowed (%s)\n",
                added, added <= 29.0 + 32.0 ? "within" : "OVER");
    return front.ended ? 0 : 1;
  }
  const double wire = static_cast<double>(wire_bytes) / 46080.0;
  std::printf("transfer of 29 MiB (%s): own work %.2f s CPU (%.1f MiB/s), %llu bytes on the wire "
              "= %.0f s at 460800 baud; own work is %.2f %% of wire time (target < 2 %%)\n",
              front.ended ? "completed" : "NOT COMPLETED", cpu, 29.0 / cpu,
              static_cast<unsigned long long>(wire_bytes), wire, 100.0 * cpu / wire);
  if (!front.ended) return 1;
  return PeakOfAWholeUpgrade(argv[0], image);
}
