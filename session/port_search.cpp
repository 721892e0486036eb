#include "session/port_search.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"
#include "serial/serial_backend.h"
#include "session/session_report.h"
#include "session/timers.h"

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
  adapter_usb_path.clear();
  connect_baud = 0;
  m_nAdapterRenames = 0;
}

void PortSearch::StartDeviceCheck() {
  SessionFields& f = s_.fields;
  steps_.BeginSession();
  // A device check that found one leaves the search's result for an upgrade (the
  // upgrade part set, the port known); the next check searches again all the same.
  f.m_bUpgradePart = false;
  f.m_bDeviceCheck = true;
  log_.WriteLog("Start Device Check\n", LOG_NOTE, kRed);
  s_.com.Reset(s_.owner);
  host_.PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);
  f.m_comport_count = s_.discovery.SearchComPorts();
  log_.WriteLog(StrPrintf("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%d]\n", f.m_comport_count),
                LOG_NOTE, kBlack);
  host_.PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(f.m_comport_count), CHECK_COM_PORT_PART);
  com_port_test(false);
}

void PortSearch::StartUpgrade(LPARAM options) {
  SessionFields& f = s_.fields;
  steps_.BeginSession();
  f.downgrade_enable = (options & OPTION_DOWNGRADE) != 0;
  f.forced_stack = (options & OPTION_FORCED_STACK) != 0;
  f.forced_bootloader = (options & OPTION_FORCED_BOOTLOADER) != 0;
  f.info_only = (options & OPTION_INFO_ONLY) != 0;
  f.m_bUpgradeRequested = true;
  host_.PostToMain(WM_USER_BTN_CTRL, 0, 0);
  log_.WriteLog(StrPrintf("file path : %s\n", steps_.LoadedImage().path.c_str()), LOG_NOTE, kBlack);
  log_.WriteLog(StrPrintf("file size : %llu byte\n",
                          static_cast<unsigned long long>(steps_.LoadedImage().send_length)),
                LOG_NOTE, kBlack);
  s_.com.Reset(s_.owner);
  log_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n", LOG_NOTE, kBlack);
  host_.PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);
  f.m_comport_count = s_.discovery.SearchComPorts();

  if (f.m_bManualPort) {
    f.m_bUpgradePart = true;
    if (steps_.LoadImage() == 0) return;
    log_.WriteLog(StrPrintf("WM_USER_PROG_SETUP UPGRADE_PART occur[%d]\n",
                            steps_.LoadedImage().segment_count),
                  LOG_NOTE, kBlack);
    host_.PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(steps_.LoadedImage().segment_count),
                     UPGRADE_PART);
    ConnectPort();
    return;
  }
  f.m_bUpgradePart = false;
  log_.WriteLog(StrPrintf("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%d]\n", f.m_comport_count),
                LOG_NOTE, kBlack);
  host_.PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(f.m_comport_count), CHECK_COM_PORT_PART);
  if (steps_.LoadImage() == 0) return;
  f.m_nCurConnectRetry = 0;
  com_port_test(true);
}

void PortSearch::com_port_test(bool upgrade) {
  SessionFields& f = s_.fields;
  if (upgrade) {
    log_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n", LOG_NOTE, kBlack);
    host_.PostToMain(WM_USER_STATIC_LOG_CTRL, 0, 203);
  }
  log_.WriteLog(StrPrintf("com_port_test() - WM_USER_PROG_PROC occur[%d]\n", f.m_nCurConnectRetry),
                LOG_NOTE, kBlack);
  host_.PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);

  const int n = f.m_comport_count;
  const int k = f.m_nCurConnectRetry;
  if (k >= kPassesPerSearch * n) {
    Evaluate(upgrade);
    return;
  }
  if ((k / n) % 2 == 0) {
    log_.WriteLog(StrPrintf("115200 = m_nCurConnectRetry:[%d] m_comport_count:[%d] \n", k, n),
                  LOG_NOTE, kBlack);
    f.m_nBaudRate = 115200;
  } else {
    log_.WriteLog(StrPrintf("460800 = m_nCurConnectRetry:[%d] m_comport_count:[%d] \n", k, n),
                  LOG_NOTE, kBlack);
    f.m_nBaudRate = 460800;
  }
  const auto& list = s_.discovery.m_portList;
  if (static_cast<std::size_t>(k % n) >= list.size()) {
    // The list went with an ended session: there is no search to go on with.
    log_.WriteLog(StrPrintf("candidate %d of %d gone, search stopped\n", k % n, n), LOG_NOTE, kRed);
    return;
  }
  f.m_strPortName = list[static_cast<std::size_t>(k % n)].strPort;
  log_.WriteLog(StrPrintf("TRY %s\n", host_.PortNameForLog().c_str()), LOG_NOTE, kBlack);
  if (!ClaimPort()) {
    // Another upgrader works with the handset there: not a byte goes to its port. The
    // attempt counts as one without an answer.
    host_.PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
    ++f.m_nCurConnectRetry;
    host_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
    return;
  }
  s_.com.PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
}

bool PortSearch::ClaimPort() {
  ClaimRefusal refusal;
  if (s_.claims.Claim(s_.fields.m_strPortName, &refusal)) return true;
  log_.WriteLog(refusal.words + "\n", LOG_NOTE, kRed);
  SessionReport& report = s_.recorder.current();
  if (refusal.no_lock) {
    report.no_lock = true;
  } else {
    report.held_by_upgrader = refusal.holder_pid > 0 ? refusal.holder_pid : -1;
  }
  if (report.port_error != refusal.words) {
    report.port_error = refusal.words;
    host_.PortUnusable(refusal.words);
  }
  return false;
}

void PortSearch::Evaluate(bool upgrade) {
  SessionFields& f = s_.fields;
  host_.KillTimerLogged(IDT_WAIT_COM_RESTORE);
  host_.KillTimerLogged(IDT_PORT_SEARCH);
  log_.WriteLog("port search complete\n", LOG_NOTE, kBlack);
  f.m_bUpgradePart = true;

  int found = 0;
  for (const port_info_s& p : s_.discovery.m_portList) {
    if (!p.bFound) continue;
    ++found;
    f.m_nBaudRate = p.nBaud;
    f.m_strPortName = p.strPort;
  }

  // The adapters where nobody answered are free for other upgraders again.
  s_.claims.KeepOnly(found == 1 ? f.m_strPortName : std::string());
  if (found == 1) {
    CloseQuietly();
    if (upgrade) {
      ConnectPort();
      return;
    }
    f.single_handset_found = true;
    if (host_.SendToMain(WM_USER_DEVICE_COUNT, 1, 0) == 0) return;
    if (f.m_bDeviceCheck) {
      f.m_bDeviceCheck = false;
      return;
    }
    ConnectPort();
    return;
  }

  log_.WriteLog(StrPrintf("ventra_count = [%d]\n", found), LOG_NOTE, kBlack);
  EndCause cause = found == 0 ? EndCause::Words(EndResult::kNoHandset, std::string(LoadString(57358)))
                              : EndCause::Words(EndResult::kFailed, std::string(LoadString(143)));
  // A device check that found none sends the main window nothing before its count.
  if (!upgrade && found == 0) cause.box = -1;
  host_.Disconnect(cause);
  if (!upgrade) host_.SendToMain(WM_USER_DEVICE_COUNT, static_cast<WPARAM>(found), 0);
}

void PortSearch::ConnectPort() {
  SessionFields& f = s_.fields;
  if (m_nAtRetransmit >= kMaxReconnects) {
    host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
    log_.WriteLog("AT reTranmit Counter overflow\n", LOG_NOTE, kBlack);
    log_.WriteLog("Upgrade procedure fail..\n", LOG_NOTE, kBlack);
    m_nAtRetransmit = 0;
    host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_CONNECTION_FAILED));
    return;
  }
  if (m_nAtRetransmit == 0) {
    m_strAdapter = s_.discovery.AdapterOf(f.m_strPortName);
    adapter_usb_path = s_.discovery.UsbPathOf(f.m_strPortName);
    connect_baud = f.m_nBaudRate;
  }
  OpenSessionPort();
}

void PortSearch::OpenSessionPort() {
  SessionFields& f = s_.fields;
  const bool after_reset = f.FollowingRestart() && m_nMpuResetRetry > 0;
  if (after_reset && !m_strAdapter.empty()) {
    const std::vector<std::string> ports = s_.discovery.PortsOfAdapter(m_strAdapter, adapter_usb_path);
    if (std::none_of(ports.begin(), ports.end(),
                     [&](const std::string& p) { return SameDevice(p, f.m_strPortName); })) {
      if (FollowAdapter(ENOENT)) return;
      log_.WriteLog(StrPrintf("%s is not the port of %s now: not reopened, its adapter awaited\n",
                              host_.PortNameForLog().c_str(), m_strAdapter.c_str()),
                    LOG_NOTE, kRed);
      host_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
      return;
    }
  }
  if (!ClaimPort()) {
    if (!after_reset) {
      // The handset is another upgrader's, for as long as its session lasts: this one
      // ends at once rather than wait for a port it must not touch.
      log_.WriteLog("Port held by another upgrader, connection attempts ended\n", LOG_NOTE, kRed);
      m_nAtRetransmit = 0;
      host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_CONNECTION_FAILED));
      return;
    }
    // After the handset's restart its name may have gone to another upgrader's
    // handset: tried again as after an open that failed, within the same bounds.
    host_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
    return;
  }
  s_.com.PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
}

bool PortSearch::FollowAdapter(int error) {
  SessionFields& f = s_.fields;
  const bool name_gone = error == ENOENT || error == ENODEV || error == ENXIO;
  const bool after_reset = f.FollowingRestart() && m_nMpuResetRetry > 0;
  if (!name_gone || !after_reset || m_strAdapter.empty() || m_nAdapterRenames >= kMaxUsbResets) {
    return false;
  }
  const std::vector<std::string> ports = s_.discovery.PortsOfAdapter(m_strAdapter, adapter_usb_path);
  // Two ports of one adapter give no way to tell which is the handset; the old name
  // may still come back.
  if (ports.size() != 1 || SameDevice(ports[0], f.m_strPortName)) return false;

  s_.com.PortClose();
  host_.LogPortClosed();
  const std::string old_name = host_.PortNameForLog();
  ++m_nAdapterRenames;
  f.m_strPortName = ports[0];
  log_.WriteLog(StrPrintf("%s is gone; its adapter %s came back as %s, reopened there\n",
                          old_name.c_str(), m_strAdapter.c_str(), host_.PortNameForLog().c_str()),
                LOG_NOTE, kRed);
  s_.discovery.NotePortSettings(f.m_strPortName, f.m_nBaudRate);
  host_.SendToMain(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&f.m_strPortName),
                   reinterpret_cast<LPARAM>(&f.m_nBaudRate));
  if (!ClaimPort()) {
    host_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
    return true;
  }
  s_.com.PortOpen(f.m_strPortName, f.m_nBaudRate, 8, "NONE", 1);
  return true;
}

void PortSearch::SendProbe() {
  if (s_.fields.m_nBaudRate == 115200) {
    s_.com.PortWrite("AT+CEXT=1\r");
    log_.WriteLog("AT+CEXT=1\n", LOG_TX, kBrown);
  } else {
    s_.com.PortWrite("AT\r");
    log_.WriteLog("AT\n", LOG_TX, kBrown);
  }
}

void PortSearch::CloseQuietly() {
  if (!s_.com.IsOpen()) return;
  s_.com.PortClose();
  host_.LogPortClosed();
}

void PortSearch::OnOpenResult(int error) {
  SessionFields& f = s_.fields;
  const std::string port = host_.PortNameForLog();
  if (error == 0) {
    log_.WriteLog(StrPrintf("%s , baud[%d] Port Open Success\n", port.c_str(), f.m_nBaudRate),
                  LOG_NOTE, kBlack);
    if (f.m_bUpgradePart && f.m_nAtStep == AtStep::kRestart) {
      steps_.OnReopenedAfterReset();
      return;
    }
    SendProbe();
    if (f.m_bUpgradePart) {
      host_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
    } else {
      host_.SetTimerLogged(IDT_PORT_SEARCH, kPortSearchMs);
    }
    f.m_nAtStep = AtStep::kProbe;
    return;
  }

  log_.WriteLog(
      StrPrintf("%s , baud[%d] Port Open fail err-code[%d]\n", port.c_str(), f.m_nBaudRate, error),
      LOG_NOTE, kBlack);
  if (std::string hint = OpenFailHint(f.m_strPortName, error); !hint.empty()) {
    if (hint.back() == '\n') hint.pop_back();
    // While the handset restarts into its boot loader its port is expected to be gone
    // for a while: kept for the end should the restart never come back, not said now.
    const bool following_restart = f.FollowingRestart();
    if (s_.recorder.current().port_error != hint) {
      s_.recorder.current().port_error = hint;
      if (!following_restart) host_.PortUnusable(hint);
    }
  }
  if (FollowAdapter(error)) return;
  if (!f.m_bUpgradePart) {
    host_.PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
    ++f.m_nCurConnectRetry;
    log_.WriteLog(
        StrPrintf("WM_PORT_OPEN_CONTROL - WM_USER_PROG_PROC 1 occur[%d]\n", f.m_nCurConnectRetry),
        LOG_NOTE, kBlack);
  }
  s_.com.PortClose();
  host_.LogPortClosed();
  if (!f.m_bUpgradePart) {
    ReleaseUnanswered();
    host_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
  } else if (!f.InRestartSteps() && OpenErrorIsLasting(error)) {
    // The session's own port refused for good (no permission, not a serial port): more
    // tries cannot mend that. Not after the handset's restart, where a device node
    // just made again may not have its access rights yet.
    log_.WriteLog("Port cannot be used, connection attempts ended\n", LOG_NOTE, kRed);
    m_nAtRetransmit = 0;
    host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_CONNECTION_FAILED));
  } else {
    host_.SetTimerLogged(IDT_CONNECT_RESPONSE, kConnectResponseMs);
  }
}

void PortSearch::OnEventError(int error) {
  SessionFields& f = s_.fields;
  if (error != kDeviceVanished) return;
  if (!f.m_bUpgradePart) {
    OnAttemptPortLost();
    return;
  }
  // Only the handset's own restart into its boot loader is recovered from here; at
  // any other step the device went because its cable did.
  if (!f.InRestartSteps()) {
    steps_.OnDeviceVanished();
    return;
  }
  if (s_.com.IsOpen()) s_.com.PortClose();
  // Gone after the download command went out: the handset may have answered and
  // restarted before its "OK" was read (a busy machine, a quick handset). It is
  // followed into its boot loader; the dialogue falls back when no "+UPAPP" comes.
  if (f.m_nAtStep == AtStep::kDownloadCommand && !f.m_bDownloadPhase) steps_.PresumeRestart();
  FollowRestart();
}

void PortSearch::FollowRestart() {
  SessionFields& f = s_.fields;
  ++m_nMpuResetRetry;
  OpenSessionPort();
  log_.WriteLog(StrPrintf("mpu_reset detect, retry [%s] port open [%d]\n",
                          host_.PortNameForLog().c_str(), f.m_nBaudRate),
                LOG_NOTE, kBlack);
  if (m_nMpuResetRetry > kMaxUsbResets) host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
}

void PortSearch::Reopen() {
  CloseQuietly();
  OpenSessionPort();
}

void PortSearch::OnAttemptPortLost() {
  if (!s_.com.IsOpen()) return;
  // A candidate that goes away while it is probed (its cable pulled, another adapter
  // unplugged) is one more attempt without an answer; the search itself goes on and
  // ends as every search does.
  host_.KillTimerLogged(IDT_PORT_SEARCH);
  log_.WriteLog(StrPrintf("%s vanished while probed, attempt ended\n", host_.PortNameForLog().c_str()),
                LOG_NOTE, kRed);
  EndUnansweredAttempt();
}

void PortSearch::OnPortSearchExpiry() {
  host_.KillTimerLogged(IDT_PORT_SEARCH);
  s_.com.PortStopWrite();
  log_.WriteLog("IDT_PORT_SEARCH timer expire\n", LOG_NOTE, kBlack);
  EndUnansweredAttempt();
}

void PortSearch::EndUnansweredAttempt() {
  SessionFields& f = s_.fields;
  host_.PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
  ++f.m_nCurConnectRetry;
  log_.WriteLog(StrPrintf("IDT_PORT_SEARCH - WM_USER_PROG_PROC occur[%d]\n", f.m_nCurConnectRetry),
                LOG_NOTE, kBlack);
  CloseQuietly();
  ReleaseUnanswered();
  host_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
}

void PortSearch::ReleaseUnanswered() {
  const SessionFields& f = s_.fields;
  for (const port_info_s& p : s_.discovery.m_portList) {
    if (p.strPort == f.m_strPortName && p.bFound) return;
  }
  s_.claims.Release(f.m_strPortName);
}

void PortSearch::OnWaitComRestoreExpiry() {
  SessionFields& f = s_.fields;
  host_.KillTimerLogged(IDT_WAIT_COM_RESTORE);
  if (f.m_bUpgradePart) {
    ++m_nAtRetransmit;
    ConnectPort();
  } else {
    com_port_test(f.m_bUpgradeRequested);
  }
}

void PortSearch::OnConnectResponseExpiry() {
  host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
  CloseQuietly();
  host_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
}

}  // namespace qv
