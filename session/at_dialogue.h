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
};

class AtDialogue {
 public:
  AtDialogue(SessionHost& host, const SessionShared& shared, DialogueSteps& steps)
      : host_(host), s_(shared), steps_(steps), log_(shared.log) {}

  void OnAtResponse(std::string_view line);
  // The port reopened after the handset's reset into its boot loader (step 11).
  void OnReopenedAfterReset();
  void OnBootLoaderExpiry();
  void Reset();

  // Repetitions of "AT+SYSVer\r" and of "AT+UPGRADE\r" without progress.
  int sysver_repeats = 0;
  int upgrade_repeats = 0;
  // "AT+UPAPP\r" sent again because the boot loader did not answer.
  int m_nBootLoaderRetry = 0;

 private:
  void Write(std::string_view bytes, std::string_view log_line);
  void VersionChecks();
  void DownloadEntry();
  void SendUpgradeCommand();
  void SwitchTo460800();

  SessionHost& host_;
  SessionShared s_;
  DialogueSteps& steps_;
  const LogWriter& log_;
};

}  // namespace qv
