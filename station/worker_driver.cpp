/*
 * Drives a worker by posting messages to its window, so the session's outcome comes back later as
 * a message and not as a return value. The owner attaches the proc and calls Begin once the
 * worker's object exists. An end crosses threads through one slot guarded by end_mu_, filled by
 * Deliver and emptied by TakeEnd.
 */
#include "station/worker_driver.h"

#include "platform/messages.h"
#include "session/version_verdict.h"

namespace qv {

bool WorkerDriver::Begin(bool with_device_check) {
  if (proc_ == nullptr || proc_->worker_object() == nullptr) return false;
  const Hwnd worker = proc_->worker();
  // Written directly, before any message is posted, so the path is in place when the worker
  // handles them.
  proc_->worker_object()->image().path = setup_.image;
  if (setup_.dev) PostMessage(worker, WM_USER_DEV_MODE, 0, DEV_MODE_ON);
  if (setup_.manual_port) {
    PostMessage(worker, WM_USER_PORT_SETUP, 0, 0);
    StartUpgrade();
  } else if (with_device_check) {
    StartDeviceCheck();
  }
  return true;
}

void WorkerDriver::StartDeviceCheck() {
  if (proc_ != nullptr && proc_->worker() != 0) PostMessage(proc_->worker(), WM_USER_START_DEVICE_CHECK, 0, 0);
}

void WorkerDriver::StartUpgrade(LPARAM extra_bits) {
  if (proc_ == nullptr || proc_->worker() == 0) return;
  PostMessage(proc_->worker(), WM_USER_START_UPGRADE, 0, setup_.option_bits | extra_bits);
  // Stays false when there was no worker to post to; a read-back sets it too.
  upgrade_started_ = true;
}

void WorkerDriver::StartReadBack() { StartUpgrade(OPTION_INFO_ONLY | OPTION_READ_BACK); }

void WorkerDriver::Deliver(const SessionEnding& end) {
  {
    std::lock_guard lock(end_mu_);
    // An end not yet taken is overwritten: after two quick deliveries the second kWorkerEnd finds
    // the slot empty.
    end_ = end;
  }
  PostMessage(owner_.hwnd(), kWorkerEnd, 0, 0);
}

std::optional<SessionEnding> WorkerDriver::TakeEnd() {
  std::optional<SessionEnding> end;
  std::lock_guard lock(end_mu_);
  end.swap(end_);
  return end;
}

void WorkerDriver::CloseWorker() {
  if (proc_ != nullptr && proc_->worker() != 0) PostMessage(proc_->worker(), WM_CLOSE, 0, 0);
}

Confirmation Confirm(const SessionEnding& read, const SessionReport& session) {
  // Checked first, because another handset running the image proves nothing about the upgraded
  // one.
  if (!session.same_hardware) {
    return {false, "not confirmed: the handset on " + session.port + " is another one (hardware " +
                       HardwarePart(session.handset_hardware) + ", the upgraded one's " +
                       HardwarePart(session.hardware_before) + ")"};
  }
  if (session.runs_image) return {true, "confirmed: the handset now runs " + read.reason};
  return {false, "not confirmed: the handset runs " + read.reason + ", not the image's " +
                     session.image_versions};
}

SessionEnding AfterStop(SessionEnding end, bool stopped, const std::string& words) {
  // Only a declined end is recast; an upgrade that finished despite the stop keeps its own result.
  if (stopped && end.result == EndResult::kDeclined) return SessionEnding{EndResult::kInterrupted, 0, words, {}};
  return end;
}

}  // namespace qv
