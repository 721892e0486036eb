// A thread's message queue with windows, posted and sent messages and timers.
//
// This is the small part of a window system the upgrade session is written against:
//  - PostMessage queues a message for a window and returns at once;
//  - SendMessage runs the window's handler and returns its result; from another
//    thread it blocks until the window's thread has run the handler, and while it
//    waits it keeps answering messages sent to its own thread, so two threads that
//    send to each other do not deadlock;
//  - a timer belongs to a window and an id, repeats until killed, and arming an
//    armed id restarts its period; expiries arrive as WM_TIMER with the id as wparam.
// Sent messages go before posted ones, and timers fire only when nothing is posted.
//
// A loop runs on one thread: Run() for a thread of its own, or the manual pump
// (RunUntilIdle, AdvanceToNextTimer, AdvanceBy) for tests on a virtual clock. A
// window is created and destroyed on its loop's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

#include "platform/clock.h"
#include "platform/win_types.h"

namespace qv {

class MessageLoop;

// A one-shot signal that a thread can wait for while it keeps answering messages
// sent to its loop (see MessageLoop::Wait).
class Completion {
 public:
  void Signal();
  bool IsDone() const;

 private:
  friend class MessageLoop;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};  // written under mu_
  MessageLoop* waiter_ = nullptr;  // guarded by mu_
};

class Window {
 public:
  explicit Window(MessageLoop& loop);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Hwnd hwnd() const { return hwnd_; }
  MessageLoop& loop() const { return loop_; }

  // Unregisters the window: its queued messages and timers are dropped and senders
  // still waiting for it get 0. Derived classes call it first in their destructor,
  // so that no message reaches a half-destroyed object.
  void DestroyWindow();

  void SetTimer(UINT id, std::int64_t period_ms);
  bool KillTimer(UINT id);
  bool IsTimerArmed(UINT id) const;

 protected:
  virtual LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) = 0;

 private:
  friend class MessageLoop;
  friend LRESULT SendMessage(Hwnd, UINT, WPARAM, LPARAM);
  MessageLoop& loop_;
  Hwnd hwnd_ = 0;
};

class MessageLoop {
 public:
  // The loop belongs to the thread that creates it until Run() is called elsewhere.
  explicit MessageLoop(Clock& clock = SystemClock());
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  Clock& clock() const { return clock_; }
  bool IsOwnThread() const;

  // Dispatches until Quit() has been called and no sent or posted message waits.
  // Returns the code given to Quit().
  int Run();
  void Quit(int code = 0);

  // Manual pump, on the loop's thread. RunUntilIdle dispatches every waiting
  // message and every timer due now; it returns how many it dispatched.
  std::size_t RunUntilIdle();
  // Runs until idle, moves the clock to the earliest armed timer and runs until idle
  // again. Returns false when no timer is armed.
  bool AdvanceToNextTimer();
  // Moves the clock forward by `ms`, firing every timer that falls due on the way in
  // the order of its due time.
  void AdvanceBy(std::int64_t ms);

  void SetTimer(Hwnd hwnd, UINT id, std::int64_t period_ms);
  bool KillTimer(Hwnd hwnd, UINT id);
  bool IsTimerArmed(Hwnd hwnd, UINT id) const;
  std::size_t ArmedTimerCount() const;
  // Sends from other threads that wait for this loop's thread to take them up.
  std::size_t PendingSendCount() const;
  std::optional<std::int64_t> NextTimerDue() const;

  // Waits until `c` is signalled or `timeout_ms` of real time have passed (negative:
  // no limit); returns whether it was signalled. A thread that has a loop keeps
  // answering messages sent to it meanwhile.
  static bool Wait(Completion& c, std::int64_t timeout_ms);

  // The loop of the calling thread, if it has one.
  static MessageLoop* Current();

  // For as long as it lives, on the loop's own thread: waits (Wait) also handle the
  // posted messages with these numbers, ahead of the others, which keep their place.
  // For what is safe to do in the middle of a handler that waits for a long time (a
  // dialog the user has open).
  class HandleWhileWaiting {
   public:
    HandleWhileWaiting(MessageLoop& loop, std::vector<UINT> messages);
    ~HandleWhileWaiting();
    HandleWhileWaiting(const HandleWhileWaiting&) = delete;
    HandleWhileWaiting& operator=(const HandleWhileWaiting&) = delete;

   private:
    MessageLoop& loop_;
    std::vector<UINT> before_;
  };

 private:
  friend class Window;
  friend class Completion;
  friend bool PostMessage(Hwnd, UINT, WPARAM, LPARAM);
  friend LRESULT SendMessage(Hwnd, UINT, WPARAM, LPARAM);

  struct Posted {
    Hwnd hwnd;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };
  struct SendItem {
    Posted message;
    LRESULT result = 0;
    Completion done;
  };
  struct Timer {
    std::int64_t period_ms;
    std::int64_t due_ms;
    std::uint64_t order;  // arming order, breaks ties between equal due times
  };
  enum class Pump { kSentAndPosted, kTimers, kAll };

  void BindToCurrentThread();
  bool PumpOne(Pump what);
  void DispatchSends();
  void Enqueue(const Posted& p);
  void EnqueueSend(std::shared_ptr<SendItem> item);
  void Forget(Hwnd hwnd);  // drop a destroyed window's messages and timers
  static LRESULT Dispatch(const Posted& p);
  std::optional<std::int64_t> NextTimerDueLocked() const;

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id thread_;
  std::deque<Posted> posted_;
  std::deque<std::shared_ptr<SendItem>> sends_;
  std::map<std::pair<Hwnd, UINT>, Timer> timers_;
  std::uint64_t timer_order_ = 0;
  bool quit_ = false;
  int quit_code_ = 0;
  std::vector<UINT> handled_in_waits_;  // the loop's own thread only
};

// Queues a message for a window; false when the window does not exist.
bool PostMessage(Hwnd hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Runs the window's handler and returns its result; 0 when the window does not exist
// or is destroyed before its thread got to the message.
LRESULT SendMessage(Hwnd hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
bool IsWindow(Hwnd hwnd);

}  // namespace qv
