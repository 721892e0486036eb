// Time sources for the message loop and everything that waits.
//
// The loop measures timer periods on a Clock. RealClock follows the steady clock;
// VirtualClock only moves when told to, so a test can drive a 30-second time-out
// in microseconds and get the same order of events every run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary, fixed origin; never goes backwards.
  virtual std::int64_t NowMs() const = 0;

  // Blocks the calling thread for `ms` of this clock's time.
  virtual void SleepFor(std::int64_t ms) = 0;

  // Waits on `cv` until notified or until NowMs() >= deadline_ms (a negative
  // deadline means no deadline). A virtual clock has nothing to wait for: it moves
  // its time forward to the deadline instead, so an idle loop skips idle time.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::int64_t deadline_ms) = 0;

  // Brings NowMs() to at least `ms`: the real clock by sleeping, a virtual one by
  // jumping there.
  virtual void AdvanceTo(std::int64_t ms) = 0;

  virtual bool IsVirtual() const { return false; }
};

class RealClock final : public Clock {
 public:
  std::int64_t NowMs() const override;
  void SleepFor(std::int64_t ms) override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t deadline_ms) override;
  void AdvanceTo(std::int64_t ms) override;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t start_ms = 0) : now_ms_(start_ms) {}

  std::int64_t NowMs() const override;
  void SleepFor(std::int64_t ms) override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::int64_t deadline_ms) override;
  void AdvanceTo(std::int64_t ms) override;
  bool IsVirtual() const override { return true; }

  void AdvanceBy(std::int64_t ms) { AdvanceTo(NowMs() + ms); }

 private:
  mutable std::mutex mu_;
  std::int64_t now_ms_;
};

// The clock every production component runs on.
RealClock& SystemClock();

}  // namespace qv
