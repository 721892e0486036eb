// load_image and open_image on arbitrary file bytes (archives among them).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "image/image_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::NoLog log;
  static qv::fuzz::NullImageHost host;
  static qv::VersionRecords records;
  static qv::ImageParser parser(host, log, records);
  static qv::ImageStore store(host, log, parser);
  static const std::string dir = [] {
    std::string d = "/tmp/qv-fuzz-archive-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    mkdir((d + "/tmp").c_str(), 0700);
    return d;
  }();
  store.SetTempFolder(dir + "/tmp");
  for (const char* name : {"/SOCQV_fuzz.stf", "/QV_fuzz.bin"}) {
    const std::string path = dir + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    store.image().path = path;
    store.open_image();
    store.image().path = path;
    store.load_image();
    // What the end of a session does to the image and its records.
    store.Reset();
    records = {};
  }
  return 0;
}
