#include "session/port_search.h"

#include <cerrno>
#include <string>
#include <vector>

#include "platform/str_printf.h"
#include "res/string_table.h"
#include "serial/serial_backend.h"
#include "platform/messages.h"
#include "session/timers.h"
#include "session/upgrade_worker.h"

namespace qv {
namespace {

constexpr int kPassesPerSearch = 6;
constexpr int kMaxReconnects = 10;
constexpr int kMaxUsbResets = 10;

}  // namespace

void PortSearch::Reset() {
  m_nAtRetransmit = 0;
  m_nMpuResetRetry = 0;
  m_strAdapter.clear();
  m_nAdapterRenames = 0;
}

void PortSearch::StartDeviceCheck() {
  SessionFields& f = w_.fields();
  w_.BeginSession();
  f.m_bDeviceCheck = true;
  w_.WriteLog("Start Device Check\n", LOG_NOTE, kRed);
  w_.com().Reset(w_.hwnd());
  w_.front_end().PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);
  f.m_comport_count = w_.discovery().SearchComPorts();
  w_.WriteLog(StrPrintf("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%d]\n", f.m_comport_count),
              LOG_NOTE, kBlack);
  w_.front_end().PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(f.m_comport_count),
                            CHECK_COM_PORT_PART);
  com_port_test(false);
}

void PortSearch::StartUpgrade(LPARAM options) {
  SessionFields& f = w_.fields();
  w_.BeginSession();
  f.downgrade_enable = (options & OPTION_DOWNGRADE) != 0;
  f.forced_stack = (options & OPTION_FORCED_STACK) != 0;
  f.forced_bootloader = (options & OPTION_FORCED_BOOTLOADER) != 0;
  f.m_bUpgradeRequested = true;
  w_.front_end().PostToMain(WM_USER_BTN_CTRL, 0, 0);
  w_.WriteLog(StrPrintf("file path : %s\n", w_.image().path.c_str()), LOG_NOTE, kBlack);
  w_.WriteLog(StrPrintf("file size : %llu byte\n",
                        static_cast<unsigned long long>(w_.image().send_length)),
              LOG_NOTE, kBlack);
  w_.com().Reset(w_.hwnd());
  w_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n", LOG_NOTE, kBlack);
  w_.front_end().PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);
  f.m_comport_count = w_.discovery().SearchComPorts();

  if (f.m_bManualPort) {
    f.m_bUpgradePart = true;
    if (w_.image_store().load_image() == 0) return;
    w_.WriteLog(StrPrintf("WM_USER_PROG_SETUP UPGRADE_PART occur[%d]\n", w_.image().segment_count),
                LOG_NOTE, kBlack);
    w_.front_end().PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(w_.image().segment_count),
                              UPGRADE_PART);
    ConnectPort();
    return;
  }
  f.m_bUpgradePart = false;
  w_.WriteLog(StrPrintf("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%d]\n", f.m_comport_count),
              LOG_NOTE, kBlack);
  w_.front_end().PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(f.m_comport_count),
                            CHECK_COM_PORT_PART);
  if (w_.image_store().load_image() == 0) return;
  f.m_nCurConnectRetry = 0;
  com_port_test(true);
}

void PortSearch::com_port_test(bool upgrade) {
  SessionFields& f = w_.fields();
  if (upgrade) {
    w_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n", LOG_NOTE, kBlack);
    w_.front_end().PostToMain(WM_USER_STATIC_LOG_CTRL, 0, 203);
  }
  w_.WriteLog(StrPrintf("com_port_test() - WM_USER_PROG_PROC occur[%d]\n", f.m_nCurConnectRetry),
              LOG_NOTE, kBlack);
  w_.front_end().PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);

  const int n = f.m_comport_count;
  const int k = f.m_nCurConnectRetry;
  if (k >= kPassesPerSearch * n) {
    Evaluate(upgrade);
    return;
  }
  if ((k / n) % 2 == 0) {
    w_.WriteLog(StrPrintf("115200 = m_nCurConnectRetry:[%d] m_comport_count:[%d] \n", k, n),
                LOG_NOTE, kBlack);
    f.m_nBaudRate = 115200;
  } else {
    w_.WriteLog(StrPrintf("460800 = m_nCurConnectRetry:[%d] m_comport_count:[%d] \n", k, n),
                LOG_NOTE, kBlack);
    f.m_nBaudRate = 460800;
  }
  const auto& list = w_.discovery().m_portList;
  if (static_cast<std::size_t>(k % n) >= list.size()) {
    // The list went with an ended session: there is no search to go on with.
    w_.WriteLog(StrPrintf("candidate %d of %d gone, search stopped\n", k % n, n), LOG_NOTE, kRed);
    return;
  }
  f.m_strPortName = list[static_cast<std::size_t>(k % n)].strPort;
  w_.WriteLog(StrPrintf("TRY %s\n", w_.PortNameForLog().c_str()), LOG_NOTE, kBlack);
  w_.com().PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
}

void PortSearch::Evaluate(bool upgrade) {
  SessionFields& f = w_.fields();
  w_.KillTimerLogged(IDT_WAIT_COM_RESTORE);
  w_.KillTimerLogged(IDT_PORT_SEARCH);
  w_.WriteLog("port search complete\n", LOG_NOTE, kBlack);
  f.m_bUpgradePart = true;

  int found = 0;
  for (const port_info_s& p : w_.discovery().m_portList) {
    if (!p.bFound) continue;
    ++found;
    f.m_nBaudRate = p.nBaud;
    f.m_strPortName = p.strPort;
  }

  if (found == 1) {
    CloseQuietly();
    if (upgrade) {
      ConnectPort();
      return;
    }
    f.single_handset_found = true;
    if (w_.front_end().SendToMain(WM_USER_DEVICE_COUNT, 1, 0) == 0) return;
    if (f.m_bDeviceCheck) {
      f.m_bDeviceCheck = false;
      return;
    }
    ConnectPort();
    return;
  }

  w_.WriteLog(StrPrintf("ventra_count = [%d]\n", found), LOG_NOTE, kBlack);
  if (upgrade) {
    w_.Disconnect(0);
  } else if (found == 0) {
    w_.Disconnect(-1);
    w_.front_end().SendToMain(WM_USER_DEVICE_COUNT, 0, 0);
  } else {
    w_.Disconnect(0);
    w_.front_end().SendToMain(WM_USER_DEVICE_COUNT, static_cast<WPARAM>(found), 0);
  }
}

void PortSearch::ConnectPort() {
  SessionFields& f = w_.fields();
  if (m_nAtRetransmit >= kMaxReconnects) {
    w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
    w_.WriteLog("AT reTranmit Counter overflow\n", LOG_NOTE, kBlack);
    w_.WriteLog("Upgrade procedure fail..\n", LOG_NOTE, kBlack);
    m_nAtRetransmit = 0;
    w_.Disconnect(IDS_CONNECTION_FAILED);
    return;
  }
  if (m_nAtRetransmit == 0) m_strAdapter = w_.discovery().AdapterOf(f.m_strPortName);
  w_.com().PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
}

bool PortSearch::FollowAdapter(int error) {
  SessionFields& f = w_.fields();
  const bool name_gone = error == ENOENT || error == ENODEV || error == ENXIO;
  const bool after_reset = f.m_bUpgradePart && (f.m_nAtStep == 10 || f.m_nAtStep == 11) &&
                           m_nMpuResetRetry > 0;
  if (!name_gone || !after_reset || m_strAdapter.empty() ||
      m_nAdapterRenames >= kMaxUsbResets) {
    return false;
  }
  const std::vector<std::string> ports = w_.discovery().PortsOfAdapter(m_strAdapter);
  // Two ports of one adapter give no way to tell which is the handset; the old name
  // may still come back.
  if (ports.size() != 1 || ports[0] == f.m_strPortName) return false;

  if (w_.com().PortClose() != 0) w_.LogPortClosed();
  const std::string old_name = w_.PortNameForLog();
  ++m_nAdapterRenames;
  f.m_strPortName = ports[0];
  w_.WriteLog(StrPrintf("%s is gone; its adapter %s came back as %s, reopened there\n",
                        old_name.c_str(), m_strAdapter.c_str(), w_.PortNameForLog().c_str()),
              LOG_NOTE, kRed);
  w_.discovery().SavePortSettings(w_.profile(), f.m_strPortName, f.m_nBaudRate);
  w_.front_end().SendToMain(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&f.m_strPortName),
                            reinterpret_cast<LPARAM>(&f.m_nBaudRate));
  w_.com().PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
  return true;
}

void PortSearch::SendProbe() {
  if (w_.fields().m_nBaudRate == 115200) {
    w_.com().PortWrite("AT+CEXT=1\r");
    w_.WriteLog("AT+CEXT=1\n", LOG_TX, kBrown);
  } else {
    w_.com().PortWrite("AT\r");
    w_.WriteLog("AT\n", LOG_TX, kBrown);
  }
}

void PortSearch::CloseQuietly() {
  if (!w_.com().IsOpen()) return;
  w_.com().PortClose();
  w_.LogPortClosed();
}

void PortSearch::OnOpenResult(int error) {
  SessionFields& f = w_.fields();
  const std::string port = w_.PortNameForLog();
  if (error == 0) {
    w_.WriteLog(StrPrintf("%s , baud[%d] Port Open Success\n", port.c_str(), f.m_nBaudRate),
                LOG_NOTE, kBlack);
    if (f.m_bUpgradePart && f.m_nAtStep == 11) {
      w_.dialogue().OnReopenedAfterReset();
      return;
    }
    SendProbe();
    if (f.m_bUpgradePart) {
      w_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
    } else {
      w_.SetTimerLogged(IDT_PORT_SEARCH, kPortSearchMs);
    }
    f.m_nAtStep = 0;
    return;
  }

  w_.WriteLog(StrPrintf("%s , baud[%d] Port Open fail err-code[%d]\n", port.c_str(), f.m_nBaudRate,
                        error),
              LOG_NOTE, kBlack);
  if (FollowAdapter(error)) return;
  if (!f.m_bUpgradePart) {
    w_.front_end().PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
    ++f.m_nCurConnectRetry;
    w_.WriteLog(StrPrintf("WM_PORT_OPEN_CONTROL - WM_USER_PROG_PROC 1 occur[%d]\n",
                          f.m_nCurConnectRetry),
                LOG_NOTE, kBlack);
  }
  if (w_.com().PortClose() != 0) {
    w_.LogPortClosed();
  } else {
    w_.WriteLog("PORT close fail\n", LOG_NOTE, kBlack);
  }
  if (f.m_bUpgradePart) {
    w_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
  } else {
    w_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
  }
}

void PortSearch::OnEventError(int error) {
  SessionFields& f = w_.fields();
  if (error != kDeviceVanished) return;
  // Only the handset's own restart into its boot loader is recovered from here; at
  // any other step the device went because its cable did.
  if (f.m_nAtStep != 10 && f.m_nAtStep != 11) {
    w_.session_end().OnDeviceVanished();
    return;
  }
  if (w_.com().IsOpen() && w_.com().PortClose() == 0) {
    w_.WriteLog("PORT close fail\n", LOG_NOTE, kBlack);
    return;
  }
  ++m_nMpuResetRetry;
  w_.com().PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
  w_.WriteLog(StrPrintf("mpu_reset detect, retry [%s] port open [%d]\n",
                        w_.PortNameForLog().c_str(), f.m_nBaudRate),
              LOG_NOTE, kBlack);
  if (m_nMpuResetRetry > kMaxUsbResets) w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
}

void PortSearch::OnPortSearchExpiry() {
  SessionFields& f = w_.fields();
  w_.KillTimerLogged(IDT_PORT_SEARCH);
  w_.com().PortStopWrite();
  w_.WriteLog("IDT_PORT_SEARCH timer expire\n", LOG_NOTE, kBlack);
  w_.front_end().PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
  ++f.m_nCurConnectRetry;
  w_.WriteLog(StrPrintf("IDT_PORT_SEARCH - WM_USER_PROG_PROC occur[%d]\n", f.m_nCurConnectRetry),
              LOG_NOTE, kBlack);
  CloseQuietly();
  w_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
}

void PortSearch::OnWaitComRestoreExpiry() {
  SessionFields& f = w_.fields();
  w_.KillTimerLogged(IDT_WAIT_COM_RESTORE);
  if (f.m_bUpgradePart) {
    ++m_nAtRetransmit;
    ConnectPort();
  } else {
    com_port_test(f.m_bUpgradeRequested);
  }
}

void PortSearch::OnConnectResponseExpiry() {
  w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
  CloseQuietly();
  w_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
}

}  // namespace qv
