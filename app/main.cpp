// qv-upgrader: the Marlune QV Upgrader's window.
#include <QApplication>

#include "app/main_window.h"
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
  window.OnFinished([&window] { QApplication::exit(window.exit_status()); });
  // The battery question comes before the window is shown; on Cancel the program
  // closes without showing it.
  if (window.Initialise()) window.show();
  return QApplication::exec();
}
