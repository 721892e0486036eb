// The session state the worker owns; touched only on the worker's thread.
#pragma once

#include <string>

namespace qv {

// The step of the AT dialogue: what the worker has sent and waits for. The numbers are
// the ones the session's log and its handset's traces have always shown.
enum class AtStep : int {
  kProbe = 0,             // the probe; waits for "OK"
  kHardware = 1,          // "at+hwver": the hardware-version reply
  kHardwareOk = 2,        // the "OK" after it
  kStack = 5,             // "at+ggmr": the stack-version reply
  kStackOk = 6,           // the "OK" after it
  kMmi = 25,              // "AT+SYSVer": the MMI-version reply
  kDownloadCommand = 10,  // the download command, later "AT+UPAPP": "OK", then "+UPAPP"
  kRestart = 11,          // at 460800 baud: the handset's restart, or "+UPAPP"
  kUpgradeCommand = 12,   // "AT+UPGRADE": "+START" or "ERROR"
  kTransfer = 13,         // binary packets; no more lines
};

struct SessionFields {
  bool m_bUpgradeRequested = false;
  bool m_bDeviceCheck = false;
  bool single_handset_found = false;  // survives a session
  bool m_bUpgradePart = false;
  bool m_bManualPort = false;
  bool development_mode = false;  // survives a session
  bool m_bLogShown = false;
  bool m_bDumpSegments = false;
  bool downgrade_enable = false;   // option bits of the last start: survive a session
  bool forced_stack = false;
  bool forced_bootloader = false;
  bool info_only = false;  // OPTION_INFO_ONLY of the last start
  bool m_bDownloadPhase = false;
  std::string m_strPortName;  // survives a session
  int m_nBaudRate = 0;        // survives a session
  int m_nCurConnectRetry = 0;
  int m_comport_count = 0;  // survives a session
  AtStep m_nAtStep = AtStep::kProbe;  // cleared by Disconnect when it closes the port

  // The handset was told to restart into its boot loader and has not answered from it
  // yet: its device may vanish and come back (under another name).
  bool InRestartSteps() const { return m_nAtStep == AtStep::kDownloadCommand || m_nAtStep == AtStep::kRestart; }
  // The upgrade follows the handset through that restart.
  bool FollowingRestart() const { return m_bUpgradePart && InRestartSteps(); }
  // From the download command on: a handset stopped now may wait in its download mode.
  bool InDownloadEntry() const {
    return m_bDownloadPhase || (m_nAtStep >= AtStep::kDownloadCommand && m_nAtStep <= AtStep::kTransfer);
  }
};

}  // namespace qv
