// qv-make-demo-image: writes a firmware archive the simulated handset accepts, for
// demonstrations and benchmarks.
//   qv-make-demo-image OUT.stf [SIZE_MIB]
#include <minizip/zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
const char kUsage[] =
    "usage: qv-make-demo-image OUT.stf [SIZE_MIB]\n"
    "\n"
    "Writes a firmware archive of SIZE_MIB mebibytes (default 2, at least 0.2) that the\n"
    "simulated handset (qv-handset-sim) accepts, for demonstrations and benchmarks.\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("qv-make-demo-image 1.7.0");
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Text that is no number reads as 0 here and is then refused by the size check.
  const double mib = argc > 2 ? std::atof(argv[2]) : 2.0;
  const auto size = static_cast<std::size_t>(mib * 1048576);
  // The floor keeps the fixed offsets below inside the image, since the last text starts at
  // 170000. An argument of 0.2 gives 209715 bytes and passes.
  if (size < 200000) {
    std::fprintf(stderr, "qv-make-demo-image: at least 0.2 MiB, please\n");
    return 2;
  }
  // Code-like bytes with stretches of erased flash, and the version texts in place.
  std::vector<unsigned char> image(size);
  // The fixed seed makes every run of the same size produce the same bytes.
  std::uint32_t x = 2024;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525 + 1013904223;
    // Each 32 KiB holds 24 KiB of generated bytes, then 8 KiB of 0xFF, first at 24576 to 32767.
    // The top byte is taken because the low bits of such a generator repeat quickly.
    image[i] = (i / 8192) % 4 == 3 ? 0xFF : static_cast<unsigned char>(x >> 24);
  }
  auto put = [&](std::size_t at, const std::string& text) {
    // The extra byte copies the terminating zero, so a text ends there and does not run on into
    // the filler.
    std::memcpy(image.data() + at, text.c_str(), text.size() + 1);
  };
  put(85, "S8MAAZ01234 V2.1.0");
  put(150000, "A0712639-C1F7-43ad-887E-42BA1473A4BBQV_SOC_TYPE_MRL_NORMAL_V1.2.3 demo");
  put(170000, " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56");

  zipFile zip = zipOpen64(argv[1], APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    std::fprintf(stderr, "qv-make-demo-image: cannot write %s\n", argv[1]);
    return 1;
  }
  zip_fileinfo info{};
  zipOpenNewFileInZip64(zip, "SOCQV_demo.bin", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                        Z_DEFAULT_COMPRESSION, 0);
  zipWriteInFileInZip(zip, image.data(), static_cast<unsigned>(image.size()));
  // The entry has to be closed before the archive, whose central directory zipClose then writes.
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);
  return 0;
}
