/*
 * Keeps time in milliseconds for two clocks: the real one blocks the thread, while the virtual one
 * moves a mutex-guarded number and returns at once, except that a wait without a deadline blocks
 * on either.
 */
#include "platform/clock.h"

#include <thread>

namespace qv {

std::int64_t RealClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::SleepFor(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RealClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::int64_t deadline_ms) {
  if (deadline_ms < 0) {
    cv.wait(lock);
    return;
  }
  using namespace std::chrono;
  // NowMs counts from the steady clock's own epoch, so its deadlines convert straight back.
  cv.wait_until(lock, steady_clock::time_point(milliseconds(deadline_ms)));
}

void RealClock::AdvanceTo(std::int64_t ms) { SleepFor(ms - NowMs()); }

std::int64_t VirtualClock::NowMs() const {
  std::lock_guard lock(mu_);
  return now_ms_;
}

void VirtualClock::SleepFor(std::int64_t ms) {
  if (ms > 0) AdvanceTo(NowMs() + ms);
}

void VirtualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             std::int64_t deadline_ms) {
  if (deadline_ms < 0) {
    cv.wait(lock);
    return;
  }
  // The caller's lock stays held here, and `cv` is not waited on.
  AdvanceTo(deadline_ms);
}

void VirtualClock::AdvanceTo(std::int64_t ms) {
  std::lock_guard lock(mu_);
  // Only forward: at 500, a target of 300 leaves 500.
  if (ms > now_ms_) now_ms_ = ms;
}

RealClock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace qv
