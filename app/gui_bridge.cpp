/*
 * Carries calls from other threads to the window's thread and tracks those still waiting. One
 * mutex guards both the list and the cancelled flag, so a call is either in the copy Cancel()
 * takes or refused by Register().
 */
#include "app/gui_bridge.h"

#include <QThread>
#include <algorithm>

namespace qv {

bool GuiBridge::OnGuiThread() const { return QThread::currentThread() == gui_.thread(); }

bool GuiBridge::Run(const std::function<void()>& fn) {
  if (OnGuiThread()) {
    fn();
    return true;
  }
  return Await<bool>([&fn](Reply<bool> reply) {
           fn();
           reply(true);
         })
      .has_value();
}

void GuiBridge::Cancel() {
  std::vector<std::shared_ptr<PendingBase>> pending;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    pending = pending_;
  }
  // Finished after the lock is released, since a woken waiter goes on to Unregister(), which takes
  // the same mutex.
  for (const auto& p : pending) p->Finish();
}

bool GuiBridge::Register(const std::shared_ptr<PendingBase>& pending) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  pending_.push_back(pending);
  return true;
}

void GuiBridge::Unregister(const std::shared_ptr<PendingBase>& pending) {
  std::lock_guard lock(mu_);
  std::erase(pending_, pending);
}

}  // namespace qv
