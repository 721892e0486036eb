/*
 * Opens a pseudo-terminal pair and moves bytes through its master end. The constructor either
 * completes the setup or leaves master_ at -1, which ok() reports, so tests check that first. The
 * master is non-blocking, and Write and Read wait with poll instead.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qv::test {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  // The slave cannot be opened until access is granted and the lock is taken off.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  slave_path_ = name;
  // The master side is raw too, so bytes pass unchanged both ways.
  termios tio{};
  tcgetattr(master_, &tio);
  // Raw mode turns off echo and newline translation; otherwise a "\n" from the slave could arrive
  // as "\r\n".
  cfmakeraw(&tio);
  tcsetattr(master_, TCSANOW, &tio);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() { CloseMaster(); }

// Returns when all bytes are taken or the write fails for good. There is no overall time limit, so
// a full buffer that nobody reads holds the caller here.
void PtyPair::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;  // nobody on the other side any more
    } else {
      // The buffer is full or the call was interrupted: wait up to 100 ms for room, then try again
      // with the rest.
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

// May return more than `expected`, since each read takes up to 4096 bytes, or fewer once the time
// is up; callers check the length.
std::string PtyPair::Read(std::size_t expected, int timeout_ms) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
  std::string out;
  char buf[4096];
  while (out.size() < expected) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_, POLLIN, 0};
    // The time left is worked out anew on each turn, so an interrupted poll does not extend the
    // deadline.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  // Makes a second close, such as the destructor's, do nothing.
  master_ = -1;
}

}  // namespace qv::test
