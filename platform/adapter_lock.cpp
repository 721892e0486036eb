#include "platform/adapter_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/str_printf.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

class FileLock final : public AdapterLock {
 public:
  FileLock(UniqueFd fd, std::string path, bool own) : fd_(std::move(fd)), path_(std::move(path)), own_(own) {}
  ~FileLock() override {
    // Our own file goes while it is still locked: whoever opened it meanwhile finds,
    // once it has the lock, that its file is no longer the one the name leads to, and
    // takes the name afresh. Another user's file stays (the folder does not let us).
    if (own_) ::unlink(path_.c_str());
  }

 private:
  UniqueFd fd_;
  std::string path_;
  bool own_;
};

bool IsDirectory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string FileAdapterLocks::DefaultDir() {
  if (const char* dir = std::getenv("QV_LOCK_DIR"); dir != nullptr && dir[0] != '\0') return dir;
  // One folder for every user of the machine, whoever may write it: a folder chosen by
  // the rights of the one who runs the program would give two users two locks for one
  // handset. One that cannot be written is said when a lock is taken.
  if (!IsDirectory("/run/lock") && IsDirectory("/var/lock")) return "/var/lock";
  return "/run/lock";
}

std::string FileAdapterLocks::FileNameFor(const std::string& key) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const unsigned char c : key) {
    digest ^= c;
    digest *= 0x100000001b3ULL;
  }
  std::string readable;
  for (const char c : key) {
    if (readable.size() >= 40) break;
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '_';
    readable += plain ? c : '_';
  }
  return StrPrintf("qv-upgrader-%s-%016llx.lock", readable.c_str(),
                   static_cast<unsigned long long>(digest));
}

LockAttempt FileAdapterLocks::Take(const std::string& key) {
  LockAttempt attempt;
  // Without a lock every user of the bench can take, two upgraders could write one
  // handset at once: each way of failing says what to mend, and nothing goes ahead.
  struct stat dir {};
  const bool there = ::stat(dir_.c_str(), &dir) == 0;
  if (!there || !S_ISDIR(dir.st_mode)) {
    const int error = errno;
    attempt.problem = StrPrintf(
        "the lock folder %s %s: make it a folder every user of this machine may write, with "
        "the sticky bit (mode 1777, as /run/lock is), or point QV_LOCK_DIR at one",
        dir_.c_str(), there ? "is not a folder"
                      : error == ENOENT || error == ENOTDIR ? "does not exist"
                                                            : "cannot be reached");
    return attempt;
  }
  const std::string path = dir_ + "/" + FileNameFor(key);
  // A name taken afresh between our open and our lock is tried again; a few rounds
  // are enough for any number of upgraders that let go in turn.
  for (int round = 0; round < 5; ++round) {
    // A lock file that is there is opened as it is, without O_CREAT: in a shared sticky
    // folder the kernel may refuse O_CREAT on another user's file even when it exists.
    // Read access is all flock needs. O_NONBLOCK: a FIFO planted under the name must
    // not hold the open.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
      fd.reset(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
      if (!fd && errno == EEXIST) continue;  // another upgrader made it just now
    }
    // Made by another upgrader this instant, before it opened the file to every user.
    if (!fd && errno == EACCES && round == 0) {
      ::usleep(10000);
      continue;
    }
    if (!fd) {
      const int error = errno;
      struct stat there {};
      if (error == ELOOP || (::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode))) {
        attempt.problem = StrPrintf("the lock file %s is a symbolic link, which no upgrader makes: "
                                    "remove it",
                                    path.c_str());
      } else if (error == EACCES && ::lstat(path.c_str(), &there) == 0) {
        attempt.problem = StrPrintf("the lock file %s cannot be opened (%s): it belongs to user %u "
                                    "and others may not read it; remove it",
                                    path.c_str(), std::strerror(error), static_cast<unsigned>(there.st_uid));
      } else {
        attempt.problem = StrPrintf("cannot make the lock file %s (%s): let every user of this machine "
                                    "write %s, or point QV_LOCK_DIR at a folder they may",
                                    path.c_str(), std::strerror(error), dir_.c_str());
      }
      return attempt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      attempt.problem = StrPrintf("the lock file %s is not a regular file (something else was put "
                                  "under its name): remove it",
                                  path.c_str());
      return attempt;
    }
    // Whatever the umask of the upgrader that made it, every user must be able to open
    // the file to lock it.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0644) ::fchmod(fd.get(), 0644);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        attempt.problem = StrPrintf("cannot lock %s: %s", path.c_str(), std::strerror(errno));
        return attempt;
      }
      attempt.refused = true;
      attempt.holder_pid = FlockHolder(st.st_dev, st.st_ino);
      return attempt;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;  // its holder let go and removed it: the name leads elsewhere now
    }
    attempt.lock = std::make_unique<FileLock>(std::move(fd), path, st.st_uid == ::geteuid());
    return attempt;
  }
  attempt.problem = StrPrintf("the lock file %s kept changing", path.c_str());
  return attempt;
}

int FlockHolder(unsigned long long dev, unsigned long long inode) {
  UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  // One line per lock held on the machine; a bound keeps a machine with very many
  // from costing more than a glance.
  std::string text;
  char buffer[8192];
  while (text.size() < (1u << 20)) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string wanted = StrPrintf("%02x:%02x:%llu", major(dev), minor(dev), inode);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 12345 00:19:1234 0 EOF"; a waiter's line has "->".
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind >> mode >> access >> pid >> file;
    if (kind != "FLOCK" || file != wanted) continue;
    return std::atoi(pid.c_str());
  }
  return 0;
}

}  // namespace qv
