// qv-upgrader: the Marlune QV Upgrader's window.
//   qv-upgrader [IMAGE]    IMAGE is opened as OPEN would once the handset was found
#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>

#include "app/main_window.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "ui/dialogs.h"

namespace {

const char kUsage[] =
    "usage: qv-upgrader [IMAGE]\n"
    "\n"
    "Upgrades a Marlune QV handset connected by its USB cable. The window warns about\n"
    "the battery, finds the handset and takes the image with OPEN, by a file dropped on\n"
    "it, or from the command line: IMAGE (an .stf archive or a plain image) is opened as\n"
    "OPEN would once the handset was found. START then upgrades it.\n"
    "\n"
    "  -h, --help     print this and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Qt's own options (-platform, -display …) are accepted too. For automation use\n"
    "qv-upgrader-cli.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("qv-upgrader 1.7.0");
      return 0;
    }
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Marlune QV Upgrader");
  QApplication::setWindowIcon(QIcon(":/artwork/icon_48.png"));

  // What Qt left over: at most one image.
  QString image;
  const QStringList args = QApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith('-') && args[i] != "-") {
      std::fprintf(stderr, "qv-upgrader: unknown option %s\n%s", qPrintable(args[i]), kUsage);
      return 2;
    }
    if (!image.isEmpty()) {
      std::fprintf(stderr, "qv-upgrader: only one IMAGE, please\n");
      return 2;
    }
    image = QFileInfo(args[i]).absoluteFilePath();
  }

  qv::LogBook book;
  qv::PosixSerialBackend serial;
  auto registry = qv::SystemRegistry();
  qv::Profile profile(qv::Profile::DefaultPath());
  qv::ui::WidgetDialogs dialogs;

  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, *registry, profile, book);
  window.OnFinished([] { QApplication::quit(); });
  if (!image.isEmpty()) window.OpenWhenFound(image);
  window.show();
  window.Initialise();
  return QApplication::exec();
}
