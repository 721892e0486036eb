#include "session/session_end.h"

#include "platform/messages.h"
#include "platform/str_printf.h"
#include "session/timers.h"

namespace qv {

void SessionEnd::Disconnect(const EndCause& cause) {
  CCom& com = s_.com;
  const int n = cause.box;
  steps_.RecordSession(cause);
  if (!com.IsOpen()) {
    // An open still in flight must not deliver its result into the next session.
    com.DiscardPendingOpen();
  } else {
    // The AT step and the version records go back to a fresh start with the rest of
    // the session, below.
    com.PortClose();
    host_.LogPortClosed();
  }

  // The image is released with the rest of the session.
  steps_.ResetSession();

  for (const UINT id : kSessionTimers) host_.KillTimerLogged(id);
  log_.WriteLog(StrPrintf("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[%d]\n", n), LOG_NOTE,
                kBlack);
  if (n != -1) host_.SendToMain(WM_USER_BTN_CTRL, BTN_ENABLE, n);
  steps_.SessionEnded();
}

void SessionEnd::OnDsrChange(long value) {
  const SessionFields& f = s_.fields;
  if (value != 0 || f.InRestartSteps()) return;
  CableLost();
}

void SessionEnd::OnDeviceVanished() { CableLost(); }

void SessionEnd::CableLost() {
  cable_lost_ = true;
  SessionFields& f = s_.fields;
  CCom& com = s_.com;
  if (com.HasPortThread()) com.SuspendPortThread();
  com.ShowCableLostWarning();
  host_.KillTimerLogged(IDT_SETUP_RESPONSE);
  host_.KillTimerLogged(IDT_WRITE_RESPONSE);
  host_.KillTimerLogged(IDT_FINISH_RESPONSE);
  log_.WriteLog("Connection Cable is deleted\r\n", LOG_NOTE, kRed);
  f.m_nAtStep = AtStep::kProbe;
  f.m_bDownloadPhase = false;
  f.m_nCurConnectRetry = 0;
  Disconnect(EndCause::Words(EndResult::kFailed, kCableLostText));
}

}  // namespace qv
