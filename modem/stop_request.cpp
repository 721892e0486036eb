#include "modem/stop_request.h"

namespace qv {

void StopRequest::Request() {
  {
    // Under the lock, so a pause that has just looked at the flag is already waiting
    // when it is woken.
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_all();
}

bool StopRequest::Wait(Clock& clock, std::int64_t ms) {
  std::unique_lock lock(mu_);
  const std::int64_t deadline = clock.NowMs() + (ms > 0 ? ms : 0);
  while (!requested_ && clock.NowMs() < deadline) clock.WaitUntil(cv_, lock, deadline);
  return !requested_;
}

}  // namespace qv
