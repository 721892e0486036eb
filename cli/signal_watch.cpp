#include "cli/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "image/extraction_folder.h"

namespace qv::cli {
namespace {

constexpr auto kSecondInterruptWindow = std::chrono::seconds(2);

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  if (!signals_.ok() || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Nobody would read the signals: they keep their default actions.
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  }
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (const int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void SignalWatch::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_interrupt{};
  bool interrupted = false;
  for (;;) {
    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (int signo; (signo = signals_.Read()) != 0;) {
      const Clock::time_point now = Clock::now();
      if (signo == SIGINT) {
        if (interrupted && now - last_interrupt < kSecondInterruptWindow) {
          // The user insists: no orderly end, now. Straight to the descriptor, since
          // the main thread may hold the stream's lock.
          const std::string text = std::string("\n") + kInterruptedInDownloadText + "\n";
          [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
          // The ordinary exit, which removes them, is skipped.
          RemoveOwnExtractionFolders();
          _exit(StopSignals::ExitStatusFor(SIGINT));
        }
        interrupted = true;
        last_interrupt = now;
      }
      on_signal_(signo);
    }
  }
}

}  // namespace qv::cli
