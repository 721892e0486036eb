// qv-upgrader: the Marlune QV Upgrader's window.
//   qv-upgrader [IMAGE]    IMAGE is opened as OPEN would once the handset was found
#include <QApplication>
#include <cstdio>

#include "app/app_arguments.h"
#include "app/main_window.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "ui/dialogs.h"

int main(int argc, char** argv) {
  if (const auto status = qv::AnswerInfoOptions(argc, argv)) return *status;

  QApplication app(argc, argv);
  QApplication::setApplicationName("Marlune QV Upgrader");
  QApplication::setWindowIcon(QIcon(":/artwork/icon_48.png"));
  QString error;
  const auto image = qv::ImageArgument(QApplication::arguments(), error);
  if (!image) {
    std::fprintf(stderr, "qv-upgrader: %s\n%s", qPrintable(error), qv::kUpgraderUsage);
    return 2;
  }

  qv::LogBook book;
  qv::PosixSerialBackend serial;
  auto registry = qv::SystemRegistry();
  qv::Profile profile(qv::Profile::DefaultPath());
  qv::ui::WidgetDialogs dialogs;

  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, *registry, profile, book);
  window.OnFinished([&window] { QApplication::exit(window.exit_status()); });
  if (!image->isEmpty()) window.OpenWhenFound(*image);
  // The battery question comes before the window is shown; on Cancel the program
  // closes without showing it.
  if (window.Initialise()) window.show();
  return QApplication::exec();
}
