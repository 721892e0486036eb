// load_image and open_image on arbitrary file bytes (archives among them).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::fuzz::Worker w;
  static const std::string dir = [] {
    std::string d = "/tmp/qv-fuzz-archive-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    mkdir((d + "/tmp").c_str(), 0700);
    return d;
  }();
  w.worker.image_store().SetTempFolder(dir + "/tmp");
  for (const char* name : {"/SOCQV_fuzz.stf", "/QV_fuzz.bin"}) {
    const std::string path = dir + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    w.worker.image().path = path;
    w.worker.image_store().open_image();
    w.worker.image().path = path;
    w.worker.image_store().load_image();
    w.worker.Disconnect(-1);
  }
  return 0;
}
