// The AT dialogue with the handset: baud confirmation, hardware, stack and MMI
// versions, the version policy, and the walk into download mode up to "+START".
#pragma once

#include <string_view>

namespace qv {

class CUpgradeWorker;

class AtDialogue {
 public:
  explicit AtDialogue(CUpgradeWorker& worker) : w_(worker) {}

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

  CUpgradeWorker& w_;
};

}  // namespace qv
