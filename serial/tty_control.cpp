/*
 * Waits for or discards a terminal's queued output so that a stalled line need not hold the
 * caller. DrainWithin runs the blocking wait on a helper thread and, past the limit, signals that
 * thread until it reports done through shared state. ReleaseTty skips waiting and discards before
 * closing.
 */
#include "serial/tty_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

// SIGRTMIN is read at run time under glibc, hence a function, not a constant.
int TtyWakeSignal() { return SIGRTMIN + 4; }

void InstallTtyWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must return
    sigaction(TtyWakeSignal(), &sa, nullptr);
  });
}

bool DrainWithin(TtyControl& tty, std::int64_t limit_ms) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread helper;
  try {
    helper = std::thread([&tty, state] {
      tty.Drain();
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(state->mu);
  const bool drained = state->cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                          [&] { return state->done; });
  if (!drained) {
    // The helper needs this mutex to set done, so it is not held across device calls.
    lock.unlock();
    tty.SetHardwareFlowControl(false);
    tty.FlushOutput();
    lock.lock();
    while (!state->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return state->done; })) {
      lock.unlock();
      tty.InterruptDrain();
      lock.lock();
    }
    lock.unlock();
    tty.SetHardwareFlowControl(true);
  } else {
    lock.unlock();
  }
  helper.join();
  // Stays false after a timeout, even though the helper has ended by now.
  return drained;
}

void ReleaseTty(TtyControl& tty) {
  tty.SetHardwareFlowControl(false);
  tty.FlushOutput();
  tty.ClearExclusive();
  tty.Close();
}

void FdTtyControl::SetHardwareFlowControl(bool on) {
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return;
  if (on) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  // TCSANOW applies at once; TCSADRAIN would itself wait for the stuck output.
  tcsetattr(fd_, TCSANOW, &tio);
}

void FdTtyControl::FlushOutput() { tcflush(fd_, TCOFLUSH); }

void FdTtyControl::Drain() {
  // The handler must exist before the thread id is published: a real-time signal's default action
  // ends the process.
  InstallTtyWakeHandler();
  drainer_ = pthread_self();
  has_drainer_ = true;
  tcdrain(fd_);  // EINTR when interrupted: the caller gave up on it
}

void FdTtyControl::InterruptDrain() {
  if (has_drainer_) pthread_kill(drainer_.load(), TtyWakeSignal());
}

void FdTtyControl::ClearExclusive() { ioctl(fd_, TIOCNXCL); }

void FdTtyControl::Close() { close(fd_); }

}  // namespace qv
