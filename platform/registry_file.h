// A registry read from a text file (the variable QV_REGISTRY_FILE names it), for
// tests, the simulator and the demo.
//
// The format is the familiar .reg text, in a small subset a person writes by hand:
//
//   ; a comment (so is a line starting with #)
//   [HARDWARE\DEVICEMAP\SERIALCOMM]
//   "\\Device\\VCP0"="ttyUSB0"
//   [SYSTEM\CurrentControlSet\services\FTSER2K\Enum]
//   "Count"=dword:00000001
//   "0"="FTDIBUS\\VID_0403+PID_6001+QV0001A\\0000"
//
// A line in brackets names a key (its parents are created as needed, keys keep the
// order of their first appearance); below it, "name"="data" sets a string value and
// "name"=dword:hex a number of up to eight hexadecimal digits. In quoted text \\ stands
// for one backslash and \" for a double quote; key names in brackets are taken
// literally. A value line before any key, or one that does not parse, is reported with
// its line number and skipped.
//
// The file is a person's or a test's: one past kMaxRegistryFileBytes, a key path
// deeper than kMaxKeyDepth levels (the deepest the system's own registry allows) or a
// file of more than kMaxRegistryKeys keys is none of those, and is refused (the file)
// or cut there (the key, the rest of the file).
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace qv {

inline constexpr std::size_t kMaxRegistryFileBytes = 4u << 20;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxRegistryKeys = 100000;

// Parses the text; problems go to `errors` as "line N: …" (the first hundred, then one
// line that counts the rest).
std::unique_ptr<RegNode> ParseRegistryText(const std::string& text,
                                           std::vector<std::string>* errors = nullptr);

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 protected:
  // A file that cannot be read gives an empty view; Problem() says why
  // ("cannot read the registry file X: there is no such file").
  std::unique_ptr<RegNode> Build(std::string& problem) const override;

 private:
  std::string path_;
};

// The registry of this machine: the file named by QV_REGISTRY_FILE when set, else the
// sysfs view (of QV_SYSFS_ROOT when set, else /sys).
std::unique_ptr<Registry> SystemRegistry();

}  // namespace qv
