// SIGINT, SIGTERM and SIGHUP close the window in order: boxes waiting for an answer
// are dismissed, and the window exits as through EXIT but without asking whether a
// running upgrade may be abandoned (nobody is there to answer). The worker ends its
// session first, so the port is closed. A second signal ends the program at once.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "platform/stop_signals.h"

namespace qv {

class CVENTRA_UPGRADERDlg;

class SignalClose final : public QObject {
 public:
  explicit SignalClose(CVENTRA_UPGRADERDlg& window);
  // The signal that closed the window, 0 when none did.
  int signal() const { return signal_; }

 private:
  void OnReadable();

  CVENTRA_UPGRADERDlg& window_;
  StopSignals signals_;
  QSocketNotifier notifier_;
  int signal_ = 0;
};

}  // namespace qv
