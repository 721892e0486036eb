#include "app/signal_close.h"

#include <unistd.h>

#include <QApplication>
#include <QDialog>

#include "app/main_window.h"

namespace qv {

SignalClose::SignalClose(CVENTRA_UPGRADERDlg& window)
    : window_(window), notifier_(signals_.fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

void SignalClose::OnReadable() {
  for (int signo; (signo = signals_.Read()) != 0;) {
    if (signal_ != 0) _exit(StopSignals::ExitStatusFor(signo));  // asked twice: now
    signal_ = signo;
    // A box shown for the worker holds the worker until it is answered.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(w);
      if (dialog != nullptr && dialog->isVisible() && dialog->isModal()) dialog->reject();
    }
    window_.request_exit(false);
  }
}

}  // namespace qv
