// The application's profile: an INI file with sections and values, standing in for
// the per-user registry key of the application.
//
//   $XDG_CONFIG_HOME/KELD/Marlune QV Upgrader (v1.7.0).ini   (default ~/.config/…)
//
// Reads of a missing file give the defaults; writes keep every other line of the
// file and replace it atomically. Failures are reported, never fatal.
//
// Several processes share the file (the window and command-line upgraders on other
// ports, other programs of the maker with sections of their own), so every write is a
// read-modify-write under an advisory lock on "<profile>.lock" beside it, and the new
// contents go to a temporary file of its own that is renamed over the profile. Reads
// take no lock: a rename shows a reader either the old file or the new one. A write
// waits at most two seconds for the lock; a profile past 1 MiB is neither read nor
// rewritten.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class Profile {
 public:
  explicit Profile(std::string path) : path_(std::move(path)) {}

  // The profile of this user.
  static std::string DefaultPath();

  const std::string& path() const { return path_; }

  std::optional<std::string> GetString(const std::string& section, const std::string& name) const;
  int GetInt(const std::string& section, const std::string& name, int default_value) const;
  // false when the file could not be written; `error` then says why.
  bool WriteString(const std::string& section, const std::string& name, const std::string& value,
                   std::string* error = nullptr);
  bool WriteInt(const std::string& section, const std::string& name, int value,
                std::string* error = nullptr);
  // Several values of one section in one read-modify-write.
  bool WriteValues(const std::string& section,
                   const std::vector<std::pair<std::string, std::string>>& values,
                   std::string* error = nullptr);

 private:
  std::string path_;
};

}  // namespace qv
