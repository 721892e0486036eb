// From the program's start to the battery warning on the screen, on the offscreen
// platform (target: at most 300 ms).
#include <QApplication>
#include <chrono>
#include <cstdio>

#include "app/main_window.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "serial/memory_serial_backend.h"
#include "ui/dialogs.h"

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_start;
double g_warning_ms = -1;

// The real boxes, except that the battery warning is timed and answered with Cancel.
class TimedDialogs final : public qv::ui::Dialogs {
 public:
  void Message(QWidget* p, const QString& t, const QString& c, qv::ui::Icon i, bool top) override {
    real_.Message(p, t, c, i, top);
  }
  bool OkCancel(QWidget*, const QString&, const QString&, qv::ui::Icon) override {
    g_warning_ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
    return false;
  }
  bool YesNo(QWidget*, const QString&, const QString&, qv::ui::Icon, bool) override { return true; }
  int UpgradeEnd(QWidget*) override { return 2; }
  std::optional<QString> OpenImage(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
  std::optional<QString> SaveLogFile(QWidget*, const QString&) override { return std::nullopt; }
  void About(QWidget*) override {}

 private:
  qv::ui::WidgetDialogs real_;
};

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qv::LogBook book;
  qv::MemorySerialBackend serial;
  qv::MemoryRegistry registry;
  qv::Profile profile("/tmp/qv-bench-gui-start.ini");
  TimedDialogs dialogs;
  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
  window.OnFinished([] { QApplication::quit(); });
  window.show();
  window.Initialise();  // the warning; Cancel closes the program
  QApplication::exec();
  std::printf("GUI start to the battery warning: %.1f ms (target <= 300)\n", g_warning_ms);
  return g_warning_ms >= 0 ? 0 : 1;
}
