/*
 * Runs the upgrade worker on its own thread, where loop and worker are made and destroyed; other
 * threads reach it through atomics and posted messages.
 */
#include "session/upgrade_proc.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/messages.h"
#include "platform/str_printf.h"

namespace qv {

CUpgradeProc::~CUpgradeProc() {
  if (thread_.joinable()) {
    // Set before worker_ is read, as ThreadMain stores worker_ before reading stop_: either the
    // message finds a window or the loop quits.
    stop_ = true;
    PostMessage(worker_, WM_CLOSE, 0, 0);
    thread_.join();
  }
}

int CUpgradeProc::Start() {
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error& e) {
    // A zero code would read as success to the caller.
    const int error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    services_.log_book.AddLine(
        StrPrintf("The upgrade's worker thread could not be started (error %d): close other "
                  "programs and try again.\n",
                  error),
        kRed, LOG_NOTE);
    return error;
  }
  return 0;
}

void CUpgradeProc::Join() {
  if (thread_.joinable()) thread_.join();
}

void CUpgradeProc::ThreadMain() {
  MessageLoop loop(services_.clock != nullptr ? *services_.clock : SystemClock());
  // InitInstance
  services_.stop = &stop_;
  auto worker = std::make_unique<CUpgradeWorker>(loop, services_);
  worker_ = worker->hwnd();
  worker_object_ = worker.get();
  services_.front_end.PostToMain(WM_USER_WORKER_READY, 0, 0);

  // Ended before the worker existed: the WM_CLOSE found no window to go to.
  if (stop_) loop.Quit();
  loop.Run();

  // ExitInstance
  worker_ = 0;
  worker_object_ = nullptr;
  worker.reset();
  services_.front_end.PostToMain(WM_USER_THREAD_END, 0, 0);
}

}  // namespace qv
