/*
 * Routes posted messages, cross-thread sends and timer expiries to windows, each handler running
 * on the thread of its window's loop. A process-wide registry maps handles to loops and windows;
 * posting and sending look the handle up there and queue on the loop found. The pump takes one
 * item at a time and looks the handle up again just before calling the handler, so a destroyed
 * window is skipped. A cross-thread sender sleeps on a completion, which also wakes the sender's
 * own loop so that it can serve incoming sends meanwhile. Locks nest as registry then loop, or
 * completion then loop, and are released before a handler runs.
 */
#include "platform/message_loop.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

namespace qv {
namespace {

thread_local MessageLoop* tls_loop = nullptr;

// Every live window by handle. Handles are never reused, so a message for a window
// that is gone finds nothing instead of a stranger.
struct Registry {
  std::mutex mu;
  std::unordered_map<Hwnd, std::pair<MessageLoop*, Window*>> windows;
  Hwnd next = 1;
};

Registry& Windows() {
  static Registry registry;
  return registry;
}

}  // namespace

// ---- Completion ----

void Completion::Signal() {
  // Everything happens under the completion's lock: a waiter clears its registration
  // under the same lock before it returns, so the loop notified here cannot have been
  // destroyed, and neither can the completion itself while a waiter sleeps on it.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
  if (waiter_ != nullptr) {
    // Taking the loop's lock orders this wake-up after the waiter's check of done_.
    { std::lock_guard loop_lock(waiter_->mu_); }
    waiter_->cv_.notify_all();
  }
}

bool Completion::IsDone() const { return done_.load(); }

// ---- Window ----

Window::Window(MessageLoop& loop) : loop_(loop) {
  Registry& r = Windows();
  std::lock_guard lock(r.mu);
  // Numbering starts at 1, which leaves 0 to mean "no window" in DestroyWindow and SetTimer.
  hwnd_ = r.next++;
  r.windows.emplace(hwnd_, std::make_pair(&loop_, this));
}

Window::~Window() { DestroyWindow(); }

void Window::DestroyWindow() {
  // Makes a second call harmless: a derived destructor calls this first and ~Window calls it
  // again.
  if (hwnd_ == 0) return;
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mu);
    r.windows.erase(hwnd_);
  }
  // Must follow the erase. PostMessage and SendMessage queue while holding the registry lock, so
  // once the handle is gone nothing new can arrive behind this sweep.
  loop_.Forget(hwnd_);
  hwnd_ = 0;
}

void Window::SetTimer(UINT id, std::int64_t period_ms) { loop_.SetTimer(hwnd_, id, period_ms); }
bool Window::KillTimer(UINT id) { return loop_.KillTimer(hwnd_, id); }
bool Window::IsTimerArmed(UINT id) const { return loop_.IsTimerArmed(hwnd_, id); }

// ---- MessageLoop ----

MessageLoop::MessageLoop(Clock& clock) : clock_(clock) { BindToCurrentThread(); }

MessageLoop::~MessageLoop() {
  if (tls_loop == this) tls_loop = nullptr;
  // Anybody still waiting for an answer from this loop gets 0.
  std::deque<std::shared_ptr<SendItem>> sends;
  {
    std::lock_guard lock(mu_);
    sends.swap(sends_);
  }
  // Signalled with mu_ released, because Signal locks a completion and then a loop; holding a
  // loop's lock here would reverse that order. The results were never written, so they are still
  // 0.
  for (auto& item : sends) item->done.Signal();
}

void MessageLoop::BindToCurrentThread() {
  std::lock_guard lock(mu_);
  thread_ = std::this_thread::get_id();
  tls_loop = this;
}

bool MessageLoop::IsOwnThread() const {
  std::lock_guard lock(mu_);
  return thread_ == std::this_thread::get_id();
}

MessageLoop* MessageLoop::Current() { return tls_loop; }

int MessageLoop::Run() {
  BindToCurrentThread();
  for (;;) {
    if (PumpOne(Pump::kSentAndPosted)) continue;
    {
      std::lock_guard lock(mu_);
      // Looked at only after the queues ran empty, so messages queued before Quit() are still
      // dispatched. Clearing the flag lets Run() be called again.
      if (quit_) {
        quit_ = false;
        return quit_code_;
      }
    }
    if (PumpOne(Pump::kTimers)) continue;
    std::unique_lock lock(mu_);
    // Checked again under the lock that the wait releases: a message queued since the last pump
    // would otherwise have sent its notification before anyone was waiting.
    if (quit_ || !posted_.empty() || !sends_.empty()) continue;
    const auto due = NextTimerDueLocked();
    if (due && *due <= clock_.NowMs()) continue;
    clock_.WaitUntil(cv_, lock, due.value_or(-1));
  }
}

void MessageLoop::Quit(int code) {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    quit_code_ = code;
  }
  cv_.notify_all();
}

std::size_t MessageLoop::RunUntilIdle() {
  std::size_t n = 0;
  while (PumpOne(Pump::kAll)) ++n;
  return n;
}

bool MessageLoop::AdvanceToNextTimer() {
  RunUntilIdle();
  const auto due = NextTimerDue();
  if (!due) return false;
  clock_.AdvanceTo(*due);
  RunUntilIdle();
  return true;
}

void MessageLoop::AdvanceBy(std::int64_t ms) {
  const std::int64_t target = clock_.NowMs() + ms;
  RunUntilIdle();
  // Stops at each due time instead of jumping to the target. With a 10 ms timer armed at 0,
  // AdvanceBy(25) fires it at 10 and 20, then leaves the clock at 25 with the next expiry at 30.
  for (;;) {
    const auto due = NextTimerDue();
    if (!due || *due > target) break;
    clock_.AdvanceTo(*due);
    RunUntilIdle();
  }
  clock_.AdvanceTo(target);
  RunUntilIdle();
}

void MessageLoop::SetTimer(Hwnd hwnd, UINT id, std::int64_t period_ms) {
  if (hwnd == 0) return;
  period_ms = std::max<std::int64_t>(period_ms, 1);
  {
    std::lock_guard lock(mu_);
    // Overwrites an armed entry, so arming again restarts the period and also moves the timer
    // behind others with the same due time.
    timers_[{hwnd, id}] = Timer{period_ms, clock_.NowMs() + period_ms, timer_order_++};
  }
  // Wakes Run(), which may be sleeping towards a later due time than this one.
  cv_.notify_all();
}

bool MessageLoop::KillTimer(Hwnd hwnd, UINT id) {
  std::lock_guard lock(mu_);
  return timers_.erase({hwnd, id}) > 0;
}

bool MessageLoop::IsTimerArmed(Hwnd hwnd, UINT id) const {
  std::lock_guard lock(mu_);
  return timers_.count({hwnd, id}) > 0;
}

std::size_t MessageLoop::ArmedTimerCount() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::size_t MessageLoop::PendingSendCount() const {
  std::lock_guard lock(mu_);
  return sends_.size();
}

std::optional<std::int64_t> MessageLoop::NextTimerDue() const {
  std::lock_guard lock(mu_);
  return NextTimerDueLocked();
}

std::optional<std::int64_t> MessageLoop::NextTimerDueLocked() const {
  std::optional<std::int64_t> due;
  // A full scan, since the map is ordered by window and id, not by due time.
  for (const auto& [key, t] : timers_) {
    if (!due || t.due_ms < *due) due = t.due_ms;
  }
  return due;
}

bool MessageLoop::PumpOne(Pump what) {
  std::unique_lock lock(mu_);
  if (what != Pump::kTimers) {
    if (!sends_.empty()) {
      auto item = std::move(sends_.front());
      sends_.pop_front();
      // Handlers post, send and arm timers, all of which take mu_, so it must be free before
      // Dispatch.
      lock.unlock();
      item->result = Dispatch(item->message);
      item->done.Signal();
      return true;
    }
    if (!posted_.empty()) {
      const Posted p = posted_.front();
      posted_.pop_front();
      lock.unlock();
      Dispatch(p);
      return true;
    }
  }
  if (what == Pump::kSentAndPosted) return false;

  const std::int64_t now = clock_.NowMs();
  auto fire = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due_ms > now) continue;
    // Picks the earliest due time, then the lowest arming order.
    if (fire == timers_.end() || it->second.due_ms < fire->second.due_ms ||
        (it->second.due_ms == fire->second.due_ms && it->second.order < fire->second.order)) {
      fire = it;
    }
  }
  if (fire == timers_.end()) return false;
  // Counts from now, not from the missed due time, so late expiries merge: a 10 ms timer due at 10
  // but pumped at 35 fires once and is next due at 45. Done before the handler runs, so that its
  // own KillTimer or SetTimer has the last word.
  fire->second.due_ms = now + fire->second.period_ms;
  // Copied while locked, because the handler may erase the entry that `fire` points to.
  const Posted p{fire->first.first, WM_TIMER, fire->first.second, 0};
  lock.unlock();
  Dispatch(p);
  return true;
}

void MessageLoop::DispatchSends() {
  for (;;) {
    // Locked afresh for each item, since a handler may queue, cancel or itself take up other
    // sends.
    std::unique_lock lock(mu_);
    if (sends_.empty()) return;
    auto item = std::move(sends_.front());
    sends_.pop_front();
    lock.unlock();
    item->result = Dispatch(item->message);
    item->done.Signal();
  }
}

LRESULT MessageLoop::Dispatch(const Posted& p) {
  Window* window = nullptr;
  {
    Registry& r = Windows();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(p.hwnd);
    if (it == r.windows.end()) return 0;
    window = it->second.second;
  }
  // Windows are destroyed only on their own thread, which is this one.
  return window->WindowProc(p.msg, p.wparam, p.lparam);
}

void MessageLoop::Enqueue(const Posted& p) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(p);
  }
  cv_.notify_all();
}

void MessageLoop::EnqueueSend(std::shared_ptr<SendItem> item) {
  {
    std::lock_guard lock(mu_);
    sends_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void MessageLoop::Forget(Hwnd hwnd) {
  std::vector<std::shared_ptr<SendItem>> cancelled;
  {
    std::lock_guard lock(mu_);
    std::erase_if(posted_, [hwnd](const Posted& p) { return p.hwnd == hwnd; });
    std::erase_if(timers_, [hwnd](const auto& t) { return t.first.first == hwnd; });
    for (auto it = sends_.begin(); it != sends_.end();) {
      if ((*it)->message.hwnd == hwnd) {
        cancelled.push_back(std::move(*it));
        it = sends_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Wakes the senders after mu_ is released, for the same lock order as in ~MessageLoop; their
  // results stay 0.
  for (auto& item : cancelled) item->done.Signal();
}

bool MessageLoop::Wait(Completion& c, std::int64_t timeout_ms) {
  using namespace std::chrono;
  // A negative timeout is clamped only to keep the deadline valid; such waits never use it.
  const auto deadline = steady_clock::now() + milliseconds(std::max<std::int64_t>(timeout_ms, 0));
  MessageLoop* mine = Current();
  // A thread without a loop has no messages to answer, so it sleeps on the completion itself.
  if (mine == nullptr) {
    std::unique_lock lock(c.mu_);
    if (timeout_ms < 0) {
      c.cv_.wait(lock, [&] { return c.done_.load(); });
      return true;
    }
    return c.cv_.wait_until(lock, deadline, [&] { return c.done_.load(); });
  }
  {
    std::lock_guard lock(c.mu_);
    c.waiter_ = mine;
  }
  // The registration goes under the completion's lock, so that a Signal still busy
  // with this loop has finished with it before the caller may destroy it.
  const auto unregister = [&] {
    std::lock_guard lock(c.mu_);
    c.waiter_ = nullptr;
    // Read under the lock, so a signal that arrives just as the deadline passes still counts as
    // success.
    return c.done_.load();
  };
  // A copy, so that a handler run below which changes the list does not affect this wait.
  const std::vector<UINT> handled = mine->handled_in_waits_;
  const auto is_handled = [&](const Posted& p) {
    return std::find(handled.begin(), handled.end(), p.msg) != handled.end();
  };
  for (;;) {
    std::vector<Posted> posted;
    {
      // done_ is read without the completion's lock here: Signal takes the two locks
      // in the order completion, loop.
      std::unique_lock lock(mine->mu_);
      const auto ready = [&] {
        return c.done_.load() || !mine->sends_.empty() ||
               std::any_of(mine->posted_.begin(), mine->posted_.end(), is_handled);
      };
      if (timeout_ms < 0) {
        mine->cv_.wait(lock, ready);
      } else {
        mine->cv_.wait_until(lock, deadline, ready);
      }
      for (auto it = mine->posted_.begin(); it != mine->posted_.end();) {
        if (is_handled(*it)) {
          posted.push_back(*it);
          it = mine->posted_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // These have left the queue, so they are dispatched even if the completion is already done;
    // returning first would lose them. If one destroys the window of the next, Dispatch finds no
    // handle and skips it.
    for (const Posted& p : posted) Dispatch(p);
    if (c.done_.load()) return unregister();
    // Comes before the sends, so a timeout of 0 never takes one up.
    if (timeout_ms >= 0 && steady_clock::now() >= deadline) return unregister();
    mine->DispatchSends();
  }
}

MessageLoop::HandleWhileWaiting::HandleWhileWaiting(MessageLoop& loop, std::vector<UINT> messages)
    : loop_(loop), before_(std::exchange(loop.handled_in_waits_, std::move(messages))) {}

MessageLoop::HandleWhileWaiting::~HandleWhileWaiting() {
  loop_.handled_in_waits_ = std::move(before_);
}

// ---- free functions ----

bool PostMessage(Hwnd hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  Registry& r = Windows();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  if (it == r.windows.end()) return false;
  // The registry lock is still held, which keeps the window registered until the message is
  // queued.
  it->second.first->Enqueue({hwnd, msg, wparam, lparam});
  return true;
}

LRESULT SendMessage(Hwnd hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // Shared between sender and receiving loop, so the item outlives whichever lets go of it first.
  auto item = std::make_shared<MessageLoop::SendItem>();
  item->message = {hwnd, msg, wparam, lparam};
  {
    Registry& r = Windows();
    std::unique_lock lock(r.mu);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end()) return 0;
    MessageLoop* loop = it->second.first;
    // On the window's own thread the handler is called directly; queueing would wait for a thread
    // that is busy waiting.
    if (loop->IsOwnThread()) {
      Window* window = it->second.second;
      lock.unlock();
      return window->WindowProc(msg, wparam, lparam);
    }
    loop->EnqueueSend(item);
  }
  MessageLoop::Wait(item->done, -1);
  return item->result;
}

bool IsWindow(Hwnd hwnd) {
  Registry& r = Windows();
  std::lock_guard lock(r.mu);
  // Another thread may destroy the window right after this answer, so PostMessage's own result is
  // what tells whether a message was queued.
  return r.windows.count(hwnd) > 0;
}

}  // namespace qv
