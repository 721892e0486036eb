// qv-upgrader: the Marlune QV Upgrader's window.
//   qv-upgrader [IMAGE]    IMAGE is opened as OPEN would once the handset was found
#include <QApplication>
#include <cstdio>

#include "app/app_arguments.h"
#include "app/main_window.h"
#include "app/signal_close.h"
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
  // A registry file or sysfs root named by the environment that cannot be read would
  // otherwise look like "no handset connected".
  if (const std::string problem = registry->Problem(); !problem.empty()) {
    std::fprintf(stderr, "qv-upgrader: %s\n", problem.c_str());
    book.AddLine(problem, qv::kRed, qv::LOG_NOTE);
  }
  qv::Profile profile(qv::Profile::DefaultPath());
  qv::ui::WidgetDialogs dialogs;

  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, *registry, profile, book);
  bool finished = false;
  window.OnFinished([&finished, &window] {
    finished = true;
    QApplication::exit(window.exit_status());
  });
  if (!image->isEmpty()) window.OpenWhenFound(*image);
  qv::SignalClose signal_close(window);
  // The battery question comes before the window is shown; on Cancel the program
  // closes without showing it.
  if (window.Initialise()) window.show();
  // A signal during the battery question may have ended it all already.
  const int code = finished ? window.exit_status() : QApplication::exec();
  // Ended by a signal: the shell's status for it.
  return signal_close.signal() != 0 ? qv::StopSignals::ExitStatusFor(signal_close.signal()) : code;
}
