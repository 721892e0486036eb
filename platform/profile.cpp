#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

// A profile holds a few short sections: one far larger is not ours to read whole (nor
// to rewrite on every save).
constexpr off_t kMaxProfileBytes = 1 << 20;
// How long a save waits for another process's save to finish.
constexpr int kLockWaitMs = 2000;

// The file's lines without their "\n" (a "\r" before it stays, so that a rewrite gives
// back every line it did not change byte for byte); none when there is no file. false (errno
// set; EFBIG for one past the size a profile has) when it is there but cannot be read:
// a write must not replace what it could not see.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  const UniqueFd fd = OpenRegularFile(path);
  if (!fd) return errno == ENOENT;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (st.st_size > kMaxProfileBytes) {
    errno = EFBIG;
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxProfileBytes)) {  // grew while read
      errno = EFBIG;
      return false;
    }
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return true;
}

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) {
    *error = what + ": " +
             (errno == EFBIG ? "it is larger than a profile can be (1 MiB): move it away"
                             : std::strerror(errno));
  }
  return false;
}

// The lock beside the profile, taken within kLockWaitMs. Never through a link or onto
// a file another user made: in a folder someone else controls (a configuration folder
// passed on to root, say) the name could point anywhere.
UniqueFd TakeLock(const std::string& lock_path, std::string* error) {
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock) {
    if (errno == ELOOP) errno = EPERM;
    if (error != nullptr) {
      *error = lock_path + ": " +
               (errno == EPERM ? std::string("it is a symbolic link; remove it") : std::strerror(errno));
    }
    return {};
  }
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    if (error != nullptr) *error = lock_path + ": not a file of this user's; remove it";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Fail(error, "lock " + lock_path);
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error != nullptr) *error = lock_path + ": another program kept the profile locked";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

// Blanks and the carriage returns of a file written with CR LF line ends.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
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
  std::vector<std::string> lines;
  ReadLines(path_, lines);  // an unreadable profile reads as the defaults
  bool in_section = false;
  for (const auto& line : lines) {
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
  return WriteValues(section, {{name, value}}, error);
}

namespace {

// `entry` ("name=value") in place of the line of `name` in `section`, or added to it.
void Put(std::vector<std::string>& lines, const std::string& section, const std::string& name,
         const std::string& entry) {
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
      // The line's own end kept: a profile written with CR LF stays so.
      lines[i] = entry + (lines[i].ends_with('\r') ? "\r" : "");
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
}

}  // namespace

bool Profile::WriteValues(const std::string& section,
                          const std::vector<std::pair<std::string, std::string>>& values,
                          std::string* error) {
  namespace fs = std::filesystem;
  const fs::path path(path_);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  // Another process may be between its read and its rename: wait for it, or one of the
  // two writes would be lost. The lock goes with the descriptor, after the rename.
  const UniqueFd lock = TakeLock(path_ + ".lock", error);
  if (!lock) return false;

  std::vector<std::string> lines;
  if (!ReadLines(path_, lines)) return Fail(error, path_);
  for (const auto& [name, value] : values) Put(lines, section, name, name + "=" + value);

  std::string text;
  for (const auto& line : lines) text += line + '\n';

  // A name of its own, which no writer without the lock (an older upgrader) shares.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = ".";  // appended, not "." + …: GCC 12 at -O3 warns on that falsely
  name += path.filename().string();
  name += ".XXXXXX";
  std::string temp = (folder / name).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return Fail(error, temp);
  // An existing profile keeps its mode; a new one stays private, as mkostemp made it.
  struct stat old {};
  bool ok = WriteAll(out.get(), text) &&
            (::stat(path_.c_str(), &old) != 0 || ::fchmod(out.get(), old.st_mode & 07777) == 0) &&
            ::fsync(out.get()) == 0;
  ok = ::close(out.release()) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return Fail(error, path_);
  }
  return true;
}

bool Profile::WriteInt(const std::string& section, const std::string& name, int value,
                       std::string* error) {
  return WriteString(section, name, std::to_string(value), error);
}

}  // namespace qv
