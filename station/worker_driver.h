// The main window's side of one worker without a display, as the command line and every
// handset of a station drive it: the image path given as OPEN gives it, the device
// check (or the port chosen by hand), the upgrade started with the option bits, the
// same-version question answered, and the session's end taken from the worker's end
// message. Its owner decides what a device check's count means and what to show; the
// steps themselves are here once, so that the two front ends cannot drift apart.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/messages.h"
#include "session/session_report.h"
#include "session/upgrade_proc.h"

namespace qv {

struct DriverSetup {
  std::string image;         // absolute path
  LPARAM option_bits = 0;    // OPTION_DOWNGRADE, OPTION_FORCED_BOOTLOADER
  bool dev = false;          // development mode
  bool manual_port = false;  // the port setup gives the port: no device check
  std::optional<bool> answer;  // the same-version question; none: the owner asks
};

class WorkerDriver {
 public:
  // The message the owner window gets (on its thread) when an end has arrived.
  static constexpr UINT kWorkerEnd = WM_QV_WORKER_ENDED;

  WorkerDriver(Window& owner, DriverSetup setup) : owner_(owner), setup_(std::move(setup)) {}

  void Attach(CUpgradeProc* proc) { proc_ = proc; }
  CUpgradeProc* proc() const { return proc_; }
  const DriverSetup& setup() const { return setup_; }

  // WM_USER_WORKER_READY: the image path goes into the worker's image record as OPEN
  // puts it there, development mode is switched on when asked for, then the device
  // check starts, or with a port chosen by hand the port setup and the upgrade. False
  // when there is no worker to drive.
  bool Begin(bool with_device_check = true);
  // The device check, for an owner that began without it.
  void StartDeviceCheck();
  // The device check found the one handset: its upgrade starts (`extra_bits` added to
  // the setup's option bits).
  void StartUpgrade(LPARAM extra_bits = 0);
  // After an upgrade: the versions of the handset it upgraded read again, on its adapter
  // (or the port chosen by hand) only, compared with the image it was sent. Its end
  // says what was read; a handset that did not answer yet ends as none found.
  void StartReadBack();
  bool upgrade_started() const { return upgrade_started_; }
  // The answer the options give to the same-version question; none: ask the user.
  std::optional<bool> Answer() const { return setup_.answer; }

  // From the worker's thread (FrontEnd::OnSessionEnd): the end is kept and the owner
  // told with kWorkerEnd.
  void Deliver(const SessionEnding& end);
  // On the owner's thread, for kWorkerEnd: the end that arrived, once.
  std::optional<SessionEnding> TakeEnd();
  // The worker ends its running session in order (the port closed) and then its
  // thread; before the worker exists, nothing.
  void CloseWorker();

 private:
  Window& owner_;
  DriverSetup setup_;
  CUpgradeProc* proc_ = nullptr;
  bool upgrade_started_ = false;
  std::mutex end_mu_;
  std::optional<SessionEnding> end_;  // from the worker's thread
};

// The look after an upgrade (--confirm): how long a handset may take to come back from
// its restart, and the pause between two reads while it does not answer.
inline constexpr int kConfirmBoundS = 90;
inline constexpr std::int64_t kConfirmPauseMs = 2000;
// What the look after an upgrade found, in the same words in every front end.
struct Confirmation {
  bool confirmed = false;
  std::string words;
};
// From the read's end (its result kInfo, its reason the handset's versions in words)
// and its session: "confirmed: the handset now runs …" or "not confirmed: …".
Confirmation Confirm(const SessionEnding& read, const SessionReport& session);
inline constexpr char kConfirmWaiting[] =
    "confirming: waiting up to 90 s for the handset to come back from its restart";
inline constexpr char kConfirmNoAnswer[] =
    "not confirmed: the handset did not answer within 90 s of its restart";
inline constexpr char kConfirmInterrupted[] =
    "not confirmed: interrupted before the handset's versions were read again";

// A "no" to a question that a stop cut short was the stop's: the end as interrupted,
// with `words`.
SessionEnding AfterStop(SessionEnding end, bool stopped, const std::string& words);

}  // namespace qv
