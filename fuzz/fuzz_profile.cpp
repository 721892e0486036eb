// The profile's INI reading and its read-modify-write on an arbitrary file: the values
// of the program's own sections read, then one written. A value written must read back
// as written, and a write to one section must leave what another section says alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/profile.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    // In memory where it can be: every run rewrites the file and syncs it.
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp == '/'     ? tmp
                             : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                               : "/tmp";
    const std::string f = base + "/qv-fuzz-profile-" + std::to_string(::getpid());
    ::mkdir(f.c_str(), 0700);
    return f;
  }();
  // Registered once the name is made, so that it is still there when this runs.
  [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  return folder;
}

// What a value can be so that it reads back the same: one line, without the blanks
// around it that reading drops.
std::string AsValue(std::string s) {
  std::string out;
  for (const char c : s) {
    if (c != '\n' && c != '\r') out += c;
  }
  const auto b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "x";
  const auto e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks what is written and where; the next up to 32 bytes are the
  // value; the rest is the file.
  const std::uint8_t pick = size > 0 ? data[0] : 0;
  const std::size_t value_size = size > 1 ? std::min<std::size_t>(data[1] % 33, size - 2) : 0;
  const std::string value = AsValue(std::string(
      reinterpret_cast<const char*>(data) + std::min<std::size_t>(size, 2), value_size));
  const std::size_t file_at = std::min(size, 2 + value_size);
  const std::string text(reinterpret_cast<const char*>(data) + file_at, size - file_at);

  const std::string path = Folder() + "/profile.ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  qv::Profile profile(path);

  static const char* const kSections[][2] = {
      {"COMPORT", "PORT"}, {"COMPORT", "BAUDRATE"}, {"DEVELOPMENT", "DEV"}, {"LINK", "URL"}};
  std::optional<std::string> before[4];
  for (int i = 0; i < 4; ++i) before[i] = profile.GetString(kSections[i][0], kSections[i][1]);
  profile.GetInt("COMPORT", "BAUDRATE", 115200);
  profile.GetInt("DEVELOPMENT", "DEV", 0);

  const int target = pick % 4;
  std::string error;
  if (!profile.WriteString(kSections[target][0], kSections[target][1], value, &error)) return 0;
  if (profile.GetString(kSections[target][0], kSections[target][1]) != value) std::abort();
  for (int i = 0; i < 4; ++i) {
    if (std::string(kSections[i][0]) == kSections[target][0]) continue;
    if (profile.GetString(kSections[i][0], kSections[i][1]) != before[i]) std::abort();
  }
  return 0;
}
