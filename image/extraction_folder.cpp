#include "image/extraction_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/str_printf.h"
#include "platform/unique_fd.h"

namespace qv {

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

namespace {

// An absolute path from the environment, without a trailing slash; empty otherwise.
std::string AbsoluteFromEnvironment(const char* name, const char* below = "") {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  std::string folder = std::string(value) + below;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string ExtractionBase() {
  if (std::string runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return runtime;
  }
  // Not the shared temporary folder: there the root's name is known in advance, and
  // another user who made it first would keep every extraction of ours out. The user's
  // cache folder is the user's own.
  std::string cache = AbsoluteFromEnvironment("XDG_CACHE_HOME");
  if (cache.empty()) cache = AbsoluteFromEnvironment("HOME", "/.cache");
  if (cache.empty()) return TempFolder();
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);  // made private by the user's umask
  return cache;
}

std::string ExtractionRoot(const std::string& base) {
  return base + StrPrintf("/15a82b0b-4b06-40ce-a9be-46547918955f-%u/",
                          static_cast<unsigned>(geteuid()));
}

std::string EnsurePrivateFolder(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return StrPrintf("cannot be created (%s)", std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return StrPrintf("cannot be examined (%s)", std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != geteuid()) return StrPrintf("belongs to another user (uid %u)", st.st_uid);
  if ((st.st_mode & 077) != 0) {
    return StrPrintf("may be entered by other users (mode %03o)", st.st_mode & 0777);
  }
  return {};
}

std::string StampFolder(const std::string& folder, const LocalTime& t) {
  return folder + StrPrintf("%04d%02d%02d_%02d%02d%02d/", t.year, t.month, t.day, t.hour, t.minute,
                          t.second);
}

namespace {

// "<pid>-<16 hex digits>", made once for each process (a forked child makes its own).
std::string OwnFolderName() {
  static std::mutex mu;
  static pid_t made_for = 0;
  static std::string name;
  std::lock_guard lock(mu);
  const pid_t pid = getpid();
  if (made_for != pid) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // No entropy yet this early after boot: the time and the id still tell apart
      // two processes that had the same id.
      random = static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<std::uint64_t>(pid) << 40);
    }
    name = StrPrintf("%d-%016llx", static_cast<int>(pid), static_cast<unsigned long long>(random));
    made_for = pid;
  }
  return name;
}

// The process a folder below the root belongs to; 0 when its name is none of ours.
pid_t OwnerOf(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 9 || name.size() != dash + 17) return 0;
  pid_t pid = 0;
  for (std::size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (std::strchr("0123456789abcdef", name[i]) == nullptr) return 0;
  }
  return pid;
}

bool Runs(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The file in a process's own folder that it keeps locked while it runs.
constexpr char kMark[] = ".in-use";

// Whether the process that made `folder` still runs. Its lock on the mark says so in
// any PID namespace and after its id was given to another process; a folder without
// a mark (one being made this instant) is judged by its process id.
bool InUse(const std::string& folder, pid_t pid) {
  const std::string mark = folder + "/" + kMark;
  const UniqueFd fd(::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Runs(pid) : true;  // what cannot be looked at stays
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The folders this process made, removed when it ends, with the locks that mark them
// as in use.
class OwnFolders {
 public:
  ~OwnFolders() { RemoveAll(); }
  // false when the mark cannot be made (the folder is not usable as ours).
  bool Hold(const std::string& folder) {
    std::lock_guard lock(mu_);
    if (marks_.count(folder) != 0) return true;
    const std::string mark = folder + kMark;
    UniqueFd fd(::open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    marks_[folder] = std::move(fd);
    return true;
  }
  void Add(const std::string& folder) {
    std::lock_guard lock(mu_);
    folders_.insert(folder);
  }
  void RemoveAll() {
    std::lock_guard lock(mu_);
    // Only in the process that made them: a forked child leaves its parent's alone.
    if (pid_ != getpid()) return;
    for (const std::string& folder : folders_) delete_folder(folder);
    folders_.clear();
    marks_.clear();  // their locks go with them
  }

 private:
  std::mutex mu_;
  std::set<std::string> folders_;
  std::map<std::string, UniqueFd> marks_;
  const pid_t pid_ = getpid();
};

OwnFolders& Own() {
  static OwnFolders folders;
  return folders;
}

}  // namespace

std::string OwnExtractionFolder(const std::string& root) { return root + OwnFolderName() + "/"; }

namespace {

// `folder` without its trailing slashes, and the names in it (without "." and "..").
std::string WithoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

}  // namespace

void RemoveFoldersOfEndedProcesses(const std::string& root) {
  const std::string dir = WithoutSlash(root);
  for (const std::string& name : NamesIn(dir)) {
    const pid_t owner = OwnerOf(name);
    if (owner == 0 || !InUse(dir + "/" + name, owner)) delete_folder(dir + "/" + name);
  }
}

bool HoldOwnExtractionFolder(const std::string& folder) { return Own().Hold(folder); }

void EmptyOwnExtractionFolder(const std::string& folder) {
  const std::string dir = WithoutSlash(folder);
  for (const std::string& name : NamesIn(dir)) {
    if (name != kMark) delete_folder(dir + "/" + name);
  }
}

void RemoveAtExit(const std::string& folder) { Own().Add(folder); }

void RemoveOwnExtractionFolders() { Own().RemoveAll(); }

bool delete_folder(const std::string& folder) {
  if (folder.empty()) return false;
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlink(dir.c_str()) == 0;  // a link where a folder was

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      delete_folder(path);
    } else if (unlink(path.c_str()) != 0) {
      break;
    }
  }
  return rmdir(dir.c_str()) == 0;
}

std::optional<std::string> EntryPathInside(const std::string& folder, const std::string& name) {
  // A NUL byte would cut the name short where the system sees it: what was checked
  // would not be what is written.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.size() >= 2 && relative[1] == ':') return std::nullopt;  // a drive letter

  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::string part =
        relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty() || relative.back() == '/') return std::nullopt;

  std::string path = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path += parts[i];
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;  // never through a link or a file
    } else if (mkdir(path.c_str(), 0700) != 0) {
      return std::nullopt;
    }
    path += '/';
  }
  return path + parts.back();
}

}  // namespace qv
