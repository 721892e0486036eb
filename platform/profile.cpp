#include "platform/profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/registry.h"

namespace qv {
namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool IsSection(const std::string& line, const std::string& section) {
  const std::string t = Trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']' &&
         EqualsNoCase(Trim(t.substr(1, t.size() - 2)), section);
}

bool IsAnySection(const std::string& line) {
  const std::string t = Trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// The value of `name` in a line "name=value", if the line is one.
std::optional<std::string> ValueOf(const std::string& line, const std::string& name) {
  const auto eq = line.find('=');
  if (eq == std::string::npos || !EqualsNoCase(Trim(line.substr(0, eq)), name)) return std::nullopt;
  return Trim(line.substr(eq + 1));
}

}  // namespace

std::string Profile::DefaultPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/KELD/Marlune QV Upgrader (v1.7.0).ini";
}

std::optional<std::string> Profile::GetString(const std::string& section,
                                              const std::string& name) const {
  std::lock_guard lock(mu_);
  bool in_section = false;
  for (const auto& line : ReadLines(path_)) {
    if (IsAnySection(line)) {
      in_section = IsSection(line, section);
    } else if (in_section) {
      if (auto v = ValueOf(line, name)) return v;
    }
  }
  return std::nullopt;
}

int Profile::GetInt(const std::string& section, const std::string& name, int default_value) const {
  const auto text = GetString(section, name);
  if (!text) return default_value;
  char* end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  return end == text->c_str() ? default_value : static_cast<int>(value);
}

bool Profile::WriteString(const std::string& section, const std::string& name,
                          const std::string& value, std::string* error) {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines = ReadLines(path_);
  const std::string entry = name + "=" + value;

  bool in_section = false, done = false;
  std::size_t section_end = lines.size();
  bool section_found = false;
  for (std::size_t i = 0; i < lines.size() && !done; ++i) {
    if (IsAnySection(lines[i])) {
      if (in_section) {
        section_end = i;
        break;
      }
      in_section = IsSection(lines[i], section);
      if (in_section) section_found = true;
    } else if (in_section && ValueOf(lines[i], name)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (section_found) {
      // After the section's last non-blank line.
      std::size_t at = section_end;
      while (at > 0 && Trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    } else {
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(path_);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  const std::string temp = path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    out.flush();
    if (!out) {
      if (error != nullptr) *error = std::strerror(errno);
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    if (error != nullptr) *error = ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

bool Profile::WriteInt(const std::string& section, const std::string& name, int value,
                       std::string* error) {
  return WriteString(section, name, std::to_string(value), error);
}

}  // namespace qv
