/*
 * Turns SIGINT, SIGTERM and SIGHUP into single bytes on a non-blocking pipe. The handler can reach
 * no object, so the constructor shares the write end through an atomic, and Read takes the signal
 * numbers out one by one on the caller's thread.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_write_fd{-1};

// Only what is safe in a handler: one write, errno kept.
void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // Set before the handlers go in, so that the first signal already finds a pipe.
  g_write_fd = write_fd_;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int s : kSignals) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
  if (read_fd_ < 0) return;
  // The handlers go first: a later signal must not write to a closed descriptor.
  for (const int s : kSignals) signal(s, SIG_DFL);
  g_write_fd = -1;
  close(write_fd_);
  close(read_fd_);
}

int StopSignals::Read() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = read(read_fd_, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace qv
