// What is done to a terminal device when its output must be waited for or let go:
// before a rate change and at the close. Drivers differ here in ways that matter: a
// pseudo-terminal flushes its output queue and drains at once, while a USB-serial
// driver has no output flush at all, and with a handset holding CTS low its drain and
// its close wait for the driver's own limit (30 s), the device held all the while.
// Kept apart from the port's threads so that a test can stand in such a driver.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace qv {

class TtyControl {
 public:
  virtual ~TtyControl() = default;
  // RTS/CTS on or off: off lets queued bytes leave whatever the far end signals.
  virtual void SetHardwareFlowControl(bool on) = 0;
  // Discards what is queued for output, where the driver can (not every one can).
  virtual void FlushOutput() = 0;
  // Waits until the output queue has left the line; returns early when interrupted.
  virtual void Drain() = 0;
  // From another thread: makes a Drain running now return. Called repeatedly until it
  // has, since a call that comes just before the wait begins is not seen.
  virtual void InterruptDrain() = 0;
  // Ends exclusive use, which on some devices outlives our descriptor.
  virtual void ClearExclusive() = 0;
  // Closes the descriptor; the driver may first wait for queued output.
  virtual void Close() = 0;
};

// Drain with a bound: the wait runs on a helper thread; when the line does not empty
// within `limit_ms`, flow control is dropped and the output flushed so that what is
// queued can go, and the helper's wait is interrupted and joined (a helper left
// inside its wait would keep the device open). Returns whether everything left in
// time; false also when no helper thread could be started (nothing was waited for).
bool DrainWithin(TtyControl& tty, std::int64_t limit_ms);

// Lets go of the device: nothing queued may hold the close (flow control off, the
// output flushed where the driver can), exclusive use ended, then closed.
void ReleaseTty(TtyControl& tty);

// The real thing over a descriptor. The interrupt is a signal to the draining thread.
class FdTtyControl final : public TtyControl {
 public:
  explicit FdTtyControl(int fd) : fd_(fd) {}
  void SetHardwareFlowControl(bool on) override;
  void FlushOutput() override;
  void Drain() override;
  void InterruptDrain() override;
  void ClearExclusive() override;
  void Close() override;

 private:
  int fd_;
  std::atomic<pthread_t> drainer_{};  // the thread inside Drain, once it is there
  std::atomic<bool> has_drainer_{false};
};

// A signal whose handler does nothing, installed without SA_RESTART: sent to a thread
// blocked in a wait that only a signal ends (tcdrain, TIOCMIWAIT), it makes the wait
// return with EINTR.
int TtyWakeSignal();
void InstallTtyWakeHandler();

}  // namespace qv
