#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv {

UniqueFd OpenRegularFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once; fstat then tells what it is.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
    return fd;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool IsSpecialFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string NumberedName(const std::string& path, int n) {
  if (n <= 1) return path;
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  return stem + "-" + std::to_string(n) + ext;
}

UniqueFd CreateNewFile(const std::string& path, std::string* taken) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = NumberedName(path, n);
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd) {
      if (taken != nullptr) *taken = name;
      return fd;
    }
    if (errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

UniqueFd OpenOwnFileForReplace(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(open(path.c_str(), kFlags | O_CREAT | O_NOFOLLOW, 0666));
  if (!fd && errno == ELOOP) {
    // A link is followed only when the user or the system made it (/dev/stderr, say),
    // as the kernel itself does in shared folders: another user's link is what would
    // redirect the writing.
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) return UniqueFd();
    if (link.st_uid != geteuid() && link.st_uid != 0) {
      errno = ELOOP;
      return UniqueFd();
    }
    fd.reset(open(path.c_str(), kFlags));
  }
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != geteuid() || st.st_nlink != 1) {
      errno = EPERM;
      return UniqueFd();
    }
    if (ftruncate(fd.get(), 0) != 0) return UniqueFd();
  } else if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    errno = EINVAL;  // a terminal or a pipe takes a log; anything else is no file for it
    return UniqueFd();
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qv
