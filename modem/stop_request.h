// A request to stop the modem procedure, made from any thread (a signal's watch, a
// closing front end) and seen by the procedure's own thread: every pause of the modem
// path ends early on it, and the port takes no new bytes once it is made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace qv {

class StopRequest {
 public:
  // From any thread; a request stays made.
  void Request();
  bool requested() const { return requested_.load(); }
  // Pauses `ms` of `clock`'s time; returns early, with false, once a stop is requested.
  bool Wait(Clock& clock, std::int64_t ms);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace qv
