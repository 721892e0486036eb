/*
 * Splits the command line in two passes: the informational options are answered from the raw argv,
 * and the image path is picked from the list Qt leaves. The second pass needs Qt to have removed
 * its own options first, because it rejects every remaining word that starts with a dash, apart
 * from a lone one.
 */
#include "app/app_arguments.h"

#include <QFileInfo>
#include <cstdio>
#include <cstring>

namespace qv {

const char kUpgraderUsage[] =
    "usage: qv-upgrader [IMAGE]\n"
    "\n"
    "Upgrades a Marlune QV handset connected by its USB cable. The window warns about\n"
    "the battery, finds the handset and takes the image with OPEN, by a file dropped on\n"
    "it, or from the command line: IMAGE (an .stf archive or a plain image) is opened as\n"
    "OPEN would once the handset was found. START then upgrades it. While the image\n"
    "is sent the bar shows the share done and the time left.\n"
    "\n"
    "Right-click the window for its menu: About, and Save log..., which saves the\n"
    "session's log to a file of your choice (attach it to a bug report).\n"
    "\n"
    "  -h, --help     print this and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Qt's own options (-platform, -display ...) are accepted too. For automation use\n"
    "qv-upgrader-cli.\n";

std::optional<int> AnswerInfoOptions(int argc, char** argv) {
  // The first match ends the scan, whatever stands beside it: "a.stf b.stf --version" prints the
  // version and gives 0, although two images would be a usage error later.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUpgraderUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("qv-upgrader 1.7.0");
      return 0;
    }
  }
  return std::nullopt;
}

std::optional<QString> ImageArgument(const QStringList& arguments, QString& error) {
  QString image;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    // A lone "-" counts as a file name and is made absolute like the others.
    if (a.startsWith('-') && a != "-") {
      error = "unknown option " + a;
      return std::nullopt;
    }
    if (!image.isEmpty()) {
      error = "only one IMAGE, please";
      return std::nullopt;
    }
    image = QFileInfo(a).absoluteFilePath();
  }
  return image;
}

}  // namespace qv
