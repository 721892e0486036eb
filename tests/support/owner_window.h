// A window standing in for CCom's owner: records the port's notifications and the
// log lines it delivers.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/message_loop.h"
#include "platform/messages.h"

namespace qv::test {

// Keeps port notifications and log lines in two lists under one mutex. The getters return copies,
// so a test can go through them while more messages arrive.
class OwnerWindow final : public Window {
 public:
  using Window::Window;
  // Destroys the window while the mutex and the lists still exist, since WindowProc uses them.
  ~OwnerWindow() override { DestroyWindow(); }

  std::vector<std::pair<WPARAM, LPARAM>> notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
  }
  // Only the notifications whose WPARAM equals `code`, in the order they arrived.
  std::vector<std::pair<WPARAM, LPARAM>> notifications(WPARAM code) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<WPARAM, LPARAM>> out;
    for (const auto& n : notifications_) {
      if (n.first == code) out.push_back(n);
    }
    return out;
  }
  std::vector<std::pair<std::string, LPARAM>> log_lines() const {
    std::lock_guard lock(mu_);
    return log_lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    notifications_.clear();
    log_lines_.clear();
  }

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override {
    std::lock_guard lock(mu_);
    if (msg == WM_USER_COM_NOTIFY) notifications_.emplace_back(wparam, lparam);
    if (msg == WM_USER_LOG_NOTE) {
      // WPARAM holds a pointer to the sender's string. It is copied here and not freed, so the
      // sender keeps ownership and must keep it alive during the call.
      log_lines_.emplace_back(*reinterpret_cast<const std::string*>(wparam), lparam);
      return 1;
    }
    return 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<WPARAM, LPARAM>> notifications_;
  std::vector<std::pair<std::string, LPARAM>> log_lines_;
};

// Pumps a real-clock loop until `done` holds or `timeout_ms` have passed.
template <typename Pred>
bool PumpUntil(MessageLoop& loop, Pred done, int timeout_ms = 3000) {
  const std::int64_t end = loop.clock().NowMs() + timeout_ms;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // pumping, and one fulfilled by the last step still counts.
  while (!done()) {
    if (loop.clock().NowMs() >= end) return false;
    loop.AdvanceBy(2);
  }
  return true;
}

}  // namespace qv::test
