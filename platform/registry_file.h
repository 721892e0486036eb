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
// "name"=dword:hex a number. In quoted text \\ stands for one backslash and \" for a
// double quote; key names in brackets are taken literally. A value line before any
// key, or one that does not parse, is reported with its line number and skipped.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace qv {

// Parses the text; problems go to `errors` as "line N: …".
std::unique_ptr<RegNode> ParseRegistryText(const std::string& text,
                                           std::vector<std::string>* errors = nullptr);

class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 protected:
  std::unique_ptr<RegNode> Build() const override;

 private:
  std::string path_;
};

// The registry of this machine: the file named by QV_REGISTRY_FILE when set, else the
// sysfs view (of QV_SYSFS_ROOT when set, else /sys).
std::unique_ptr<Registry> SystemRegistry();

}  // namespace qv
