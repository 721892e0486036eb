// The AT dialogue with the handset: baud confirmation, hardware, stack and MMI
// versions, the version policy, and the walk into download mode up to "+START".
#pragma once

#include <string_view>

#include "session/session_host.h"

namespace qv {

// What the dialogue hands over to the rest of the session.
class DialogueSteps {
 public:
  virtual ~DialogueSteps() = default;
  // The version policy on the records parsed: true with the area to send chosen,
  // false when the session has been ended.
  virtual bool ChooseArea() = 0;
  // "+START": the transfer of the chosen area begins.
  virtual void StartTransfer() = 0;
  // The rate change for the boot loader closed the port (the device had gone with the
  // handset's restart): the port is reopened as after a USB reset.
  virtual void FollowRestart() = 0;
  // The session's port is closed and opened again; the AT dialogue starts over.
  virtual void ReopenForDialogue() = 0;
};

class AtDialogue {
 public:
  AtDialogue(SessionHost& host, const SessionShared& shared, DialogueSteps& steps)
      : host_(host), s_(shared), steps_(steps), log_(shared.log) {}

  void OnAtResponse(std::string_view line);
  // The port reopened after the handset's reset into its boot loader (step 11).
  void OnReopenedAfterReset();
  void OnBootLoaderExpiry();
  // The port vanished after the download command went out, before its "OK" was read:
  // taken as the handset's restart, as if the "OK" had come (the rate for the boot
  // loader, step 11). Should no "+UPAPP" answer after the reopen, the dialogue starts
  // over at the rate it had, as for a device that vanished for another reason.
  void PresumeRestart();
  void Reset();

  // Repetitions of "AT+SYSVer\r" and of "AT+UPGRADE\r" without progress.
  int sysver_repeats = 0;
  int upgrade_repeats = 0;
  // "AT+UPAPP\r" sent again because the boot loader did not answer.
  int m_nBootLoaderRetry = 0;
  // A restart presumed (PresumeRestart), the rate the dialogue had before it, and
  // whether "AT+UPAPP\r" has gone out on a reopened port since.
  bool restart_presumed = false;
  int rate_before_restart = 0;
  bool upapp_after_presumed_restart = false;

 private:
  void Write(std::string_view bytes, std::string_view log_line);
  void VersionChecks();
  void DownloadEntry();
  void SendUpgradeCommand();
  // The rate for the boot loader, from the manual rates only when the line runs at
  // one of the two search rates; false when the change closed the port.
  bool SwitchTo460800(bool only_search_rates);
  void FallBackToDialogue();

  SessionHost& host_;
  SessionShared s_;
  DialogueSteps& steps_;
  const LogWriter& log_;
};

}  // namespace qv
