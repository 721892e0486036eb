// CUpgradeProc: the worker thread.
//
// Start() runs a message loop on a new thread with the worker as its window; the
// worker's hwnd is known from the moment WM_USER_WORKER_READY is posted to the main
// window. A WM_CLOSE posted to the worker ends the thread: the worker is destroyed
// and WM_USER_THREAD_END is posted.
#pragma once

#include <atomic>
#include <thread>

#include "session/upgrade_worker.h"

namespace qv {

class CUpgradeProc {
 public:
  explicit CUpgradeProc(const WorkerServices& services) : services_(services) {}
  ~CUpgradeProc();
  CUpgradeProc(const CUpgradeProc&) = delete;
  CUpgradeProc& operator=(const CUpgradeProc&) = delete;

  // 0 when the thread is running; otherwise the system's error (no room for another
  // thread), written to the log book, and nothing runs.
  int Start();
  // The worker's window; 0 before it exists and after the thread ended.
  Hwnd worker() const { return worker_; }
  // The worker itself, for the two direct calls the main window makes (storing the
  // image path, OPEN's image check) while the worker is idle; null outside its life.
  CUpgradeWorker* worker_object() const { return worker_object_; }
  // Waits for the thread to end.
  void Join();
  // The program is ending (from any thread): an image being read is left at once, and
  // a worker not made yet ends as soon as it is. The worker itself is ended with WM_CLOSE.
  void RequestStop() { stop_ = true; }

 private:
  void ThreadMain();

  WorkerServices services_;
  std::atomic<Hwnd> worker_{0};
  std::atomic<CUpgradeWorker*> worker_object_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv
