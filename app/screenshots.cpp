// qv-screenshots: renders the main window in its states, and its dialogs, to PNG
// files (offscreen platform), so that the look can be reviewed without a display.
//   qv-screenshots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <cstdio>

#include "app/main_window.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "res/string_table.h"
#include "serial/memory_serial_backend.h"
#include "platform/messages.h"
#include "ui/adm_com_setup.h"
#include "ui/log_window.h"
#include "ui/view_dialog.h"

namespace {

// Boxes answer at once: the screenshots show the window, not the boxes.
class SilentDialogs final : public qv::ui::Dialogs {
 public:
  void Message(QWidget*, const QString&, const QString&, qv::ui::Icon, bool) override {}
  bool OkCancel(QWidget*, const QString&, const QString&, qv::ui::Icon) override { return true; }
  bool YesNo(QWidget*, const QString&, const QString&, qv::ui::Icon, bool) override { return true; }
  // OnEnd leaves the window only on 2; with 1 it turns automatic mode on and stays open for the
  // later pictures.
  int UpgradeEnd(QWidget*) override { return 1; }
  std::optional<QString> OpenImage(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
  std::optional<QString> SaveLogFile(QWidget*, const QString&) override { return std::nullopt; }
  void About(QWidget*) override {}
};

void SavePixmap(const QPixmap& pixmap, const QString& dir, const char* name) {
  const QString path = dir + "/" + name;
  if (!pixmap.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  std::printf("%s\n", qPrintable(path));
}

// Queued calls and pending layout run first, so the grab shows their outcome.
void Save(QWidget* w, const QString& dir, const char* name) {
  QApplication::processEvents();
  SavePixmap(w->grab(), dir, name);
}

}  // namespace

// One window goes through all its states in turn, so the order matters: a picture inherits the
// range, texts and buttons left by the steps before it.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString dir = argc > 1 ? argv[1] : "screenshots";
  QDir().mkpath(dir);

  // Declared ahead of the window that is handed them, so they are destroyed after it.
  qv::LogBook book;
  qv::MemorySerialBackend serial;
  qv::MemoryRegistry registry;
  qv::Profile profile((dir + "/profile.ini").toStdString());
  SilentDialogs dialogs;
  qv::CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
  window.Initialise();
  window.show();
  // Stopped so that it cannot fire while Save processes events and disturb the states set by hand
  // below.
  window.find_handset_timer().stop();
  Save(&window, dir, "01-after-start.png");

  window.OnMessage(qv::WM_USER_STATIC_LOG_CTRL, 0, 202);
  // With no modem handset counted and automatic mode off, the total is 1: Start and open are
  // enabled and no box appears.
  window.OnMessage(qv::WM_USER_DEVICE_COUNT, 1, 0);
  window.file_path = "/home/technician/firmware/QV_SAT_MRL_1.5.stf";
  window.path_field()->setText(window.file_path);
  window.status_line()->setText("Ready to Start");
  Save(&window, dir, "02-ready.png");

  window.enable_controls(false);
  window.OnMessage(qv::WM_USER_STATIC_LOG_CTRL, 0, qv::IDS_UPGRADE_IN_PROGRESS);
  window.OnMessage(qv::WM_USER_PROG_SETUP, 10, qv::UPGRADE_PART);
  // The range is 0 to 10, so position 4 gives 4 * 100 / 10 = 40%. The time left is 6 * elapsed / 4
  // rounded to whole seconds, which reads 0:00 while less than a third of a second has passed
  // since the setup message.
  window.OnMessage(qv::WM_USER_PROG_PROC, 0, 4);
  Save(&window, dir, "03-transfer-40.png");

  // Opened with show(), which returns at once, so main goes on to the grab.
  qv::ui::CViewDialog end(&window);
  end.show();
  Save(&end, dir, "04-completion-dialog.png");
  end.hide();

  // The last segment; the end dialog is answered "&Upgrade" at once.
  window.OnMessage(qv::WM_USER_PROG_PROC, 0, 10);
  window.OnMessage(qv::WM_USER_END, 0, 149);
  Save(&window, dir, "05-completed.png");

  // START in automatic mode: the controls go off while the handset is searched again,
  // and the search's position 100 fills the bar of the last image's range.
  window.enable_controls(false);
  window.OnMessage(qv::WM_USER_STATIC_LOG_CTRL, 0, 202);
  // SetProgressPosition clamps 100 to the maximum of 10 still set from the transfer, and the text
  // becomes 100% without a time left.
  window.OnMessage(qv::WM_USER_PROG_PROC, 0, 100);
  Save(&window, dir, "06-automatic-search.png");

  window.enable_controls(true);
  window.OnMessage(qv::WM_USER_STATIC_LOG_CTRL, 0, 141);
  for (int key = 1; key <= 4; ++key) window.DevKey(key);
  Save(&window, dir, "07-development-mode.png");

  const std::pair<const char*, qv::Colour> lines[] = {
      {"Initalization.\r\n", qv::kRed},       {"found ttyUSB0 port\n", qv::kBlack},
      {"IDT_PORT_SEARCH timer set\n", qv::kAmber}, {"AT+CEXT=1\n", qv::kBrown},
      {"OK\r\n", qv::kBlue},                   {"@@Target boot = MRL\n", qv::kRed},
      {"cmd['W'/'b0],Seg=3,Body=41233,R_Body=65536,crc[0x1A2B3C4D]\n", qv::kBrown},
      {"cmd['w'/'c0],Seg=3,Body=0,R_Body=0,crc[0x7E1F2A90]\n", qv::kBlue},
  };
  for (const auto& [text, colour] : lines) {
    // The kind follows the colour: brown lines go in as sent, blue as received, and red, black and
    // amber ones as notes.
    book.AddLine(text, colour, colour == qv::kBrown ? qv::LOG_TX : colour == qv::kBlue ? qv::LOG_RX : qv::LOG_NOTE);
  }
  qv::ui::CATLog* log = window.log_window();
  log->show();
  log->Flush();
  Save(log, dir, "08-log-window.png");

  // A right-click over the text: the menu drawn where it pops up.
  QWidget* text = log->view()->viewport();
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(120, 90), text->mapToGlobal(QPoint(120, 90)));
  // Delivered synchronously, so the steps below rely on the menu opening without a blocking loop
  // of its own.
  QApplication::sendEvent(text, &click);
  QApplication::processEvents();
  QPixmap with_menu = log->grab();
  {
    // The painter must end before the pixmap is saved, hence the inner scope.
    QPainter painter(&with_menu);
    // A menu is a top-level window and not part of the log's grab. Its global position is mapped
    // into the log: with the log's corner at (100, 50), a menu at (220, 140) is drawn at (120,
    // 90).
    painter.drawPixmap(log->mapFromGlobal(log->menu()->pos()), log->menu()->grab());
  }
  SavePixmap(with_menu, dir, "09-log-menu.png");
  log->menu()->close();
  log->hide();

  // Port and baud are left empty as in OpenPortSetup, with sample names in place of the listed
  // ports.
  qv::ui::CAdmComSetup setup({"ttyS0", "ttyUSB0", "ttyUSB1"}, "", "", &window);
  setup.show();
  Save(&setup, dir, "10-port-setup.png");
  setup.hide();
  return 0;
}
