// Calls from the worker's and the modem procedure's threads onto the window's thread,
// waiting for the answer.
//
// A thread that waits here keeps answering what is sent to its own message loop. The
// window's handler may send to the very thread that waits for it: in automatic mode
// the answer to the device count opens the image, and the image check's log lines go
// to the worker, which is the one waiting. Without that both would wait for ever.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/message_loop.h"

namespace qv {

class GuiBridge {
 public:
  template <class T>
  using Reply = std::function<void(T)>;

  explicit GuiBridge(QObject& gui) : gui_(gui) {}
  GuiBridge(const GuiBridge&) = delete;
  GuiBridge& operator=(const GuiBridge&) = delete;

  // From another thread: calls `start` on the GUI thread with a reply function and
  // waits until the reply has come, which may be much later (a modeless dialog is
  // answered). Nothing when the bridge was cancelled first.
  template <class T>
  std::optional<T> Await(std::function<void(Reply<T>)> start) {
    auto pending = std::make_shared<Pending<T>>();
    if (!Register(pending)) return std::nullopt;
    QMetaObject::invokeMethod(
        &gui_,
        [pending, start = std::move(start)] {
          if (pending->finished) return;  // cancelled before it came to run
          start([pending](T value) {
            if (pending->finished) return;
            pending->value = std::move(value);
            pending->Finish();
          });
        },
        Qt::QueuedConnection);
    MessageLoop::Wait(pending->done, -1);
    Unregister(pending);
    return std::move(pending->value);
  }

  // Runs `fn` on the GUI thread and waits for it; on the GUI thread it runs at once.
  // false when the bridge was cancelled and `fn` did not run.
  bool Run(const std::function<void()>& fn);

  // On the GUI thread, when the window goes away: every waiting thread returns
  // without an answer, and later calls return at once.
  void Cancel();

 private:
  // Touched on the GUI thread only, except `done` and `value`, which the waiter reads
  // after `done` has been signalled.
  struct PendingBase {
    virtual ~PendingBase() = default;
    void Finish() {
      if (finished) return;
      finished = true;
      done.Signal();
    }
    Completion done;
    bool finished = false;
  };
  template <class T>
  struct Pending final : PendingBase {
    std::optional<T> value;
  };

  bool OnGuiThread() const;
  bool Register(const std::shared_ptr<PendingBase>& pending);
  void Unregister(const std::shared_ptr<PendingBase>& pending);

  QObject& gui_;
  std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<PendingBase>> pending_;
};

}  // namespace qv
