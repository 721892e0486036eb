// The session state the worker owns; touched only on the worker's thread.
#pragma once

#include <string>

namespace qv {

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
  int m_nAtStep = 0;        // cleared by Disconnect when it closes the port
};

}  // namespace qv
