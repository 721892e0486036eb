// qv-upgrader: the Marlune QV Upgrader's window.
#include <QApplication>

#include "app/main_window.h"
#include "app/signal_close.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "ui/dialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Marlune QV Upgrader");
  QApplication::setWindowIcon(QIcon(":/artwork/icon_48.png"));

  qv::LogBook book;
  qv::PosixSerialBackend serial;
  auto registry = qv::SystemRegistry();
  qv::Profile profile(qv::Profile::DefaultPath());
  qv::ui::WidgetDialogs dialogs;

  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, *registry, profile, book);
  bool finished = false;
  window.OnFinished([&finished] {
    finished = true;
    QApplication::quit();
  });
  qv::SignalClose signal_close(window);
  window.show();
  window.Initialise();
  // A signal during the battery question may have ended it all already.
  const int code = finished ? 0 : QApplication::exec();
  // Ended by a signal: the shell's status for it.
  return signal_close.signal() != 0 ? qv::StopSignals::ExitStatusFor(signal_close.signal()) : code;
}
