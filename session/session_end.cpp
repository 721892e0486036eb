#include "session/session_end.h"

#include "platform/str_printf.h"
#include "platform/messages.h"
#include "session/timers.h"
#include "session/upgrade_worker.h"

namespace qv {

void SessionEnd::Disconnect(int n) {
  SessionFields& f = w_.fields();
  CCom& com = w_.com();
  Record(n);
  if (!com.IsOpen()) {
    // An open still in flight must not deliver its result into the next session.
    com.DiscardPendingOpen();
  } else {
    if (com.PortClose() != 0) {
      f.m_nAtStep = 0;
      f.m_bDownloadPhase = false;
      w_.LogPortClosed();
      VersionRecords& v = w_.versions();
      v.image_bsp = {};
      v.target_bsp = {};
      v.image_stack = {};
      v.target_stack = {};
    } else {
      w_.WriteLog(StrPrintf("[%s] close fail", w_.PortNameForLog().c_str()), LOG_NOTE, kRed);
    }
  }

  // The image is released with the rest of the session.
  w_.ResetSession();

  for (const UINT id : kSessionTimers) w_.KillTimerLogged(id);
  w_.WriteLog(StrPrintf("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[%d]\n", n), LOG_NOTE,
              kBlack);
  if (n != -1) w_.front_end().SendToMain(WM_USER_BTN_CTRL, BTN_ENABLE, n);
}

void SessionEnd::Record(int n) {
  SessionReport& r = w_.report();
  const SessionFields& f = w_.fields();
  r.port = w_.PortNameForLog();
  r.baud = f.m_nBaudRate;
  const ImageTexts& texts = w_.image_parser().texts();
  r.image_bsp = texts.bsp;
  r.image_stack = texts.stack;
  r.image_mmi = texts.mmi;
  r.transfer = w_.engine().stats();
  w_.recorder().Publish(n);
}

void SessionEnd::OnDsrChange(long value) {
  const SessionFields& f = w_.fields();
  if (value != 0 || f.m_nAtStep == 10 || f.m_nAtStep == 11) return;
  CableLost();
}

void SessionEnd::OnDeviceVanished() { CableLost(); }

void SessionEnd::CableLost() {
  cable_lost_ = true;
  SessionFields& f = w_.fields();
  CCom& com = w_.com();
  if (com.HasPortThread()) com.SuspendPortThread();
  com.ShowCableLostWarning();
  w_.KillTimerLogged(IDT_SETUP_RESPONSE);
  w_.KillTimerLogged(IDT_WRITE_RESPONSE);
  w_.KillTimerLogged(IDT_FINISH_RESPONSE);
  w_.WriteLog("Connection Cable is deleted\r\n", LOG_NOTE, kRed);
  f.m_nAtStep = 0;
  f.m_bDownloadPhase = false;
  w_.engine().Reset();
  f.m_nCurConnectRetry = 0;
  Disconnect(0);
}

}  // namespace qv
