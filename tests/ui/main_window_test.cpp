// The real main window on the offscreen platform, with the worker behind it, its boxes
// answered as a user would.
#include <QComboBox>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <cmath>
#include <thread>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QDir>
#include <fstream>

#include "app/gui_bridge.h"
#include "app/main_window.h"
#include "app/transfer_text.h"
#include "ui/fake_dialogs.h"
#include "platform/registry_file.h"
#include "res/string_table.h"
#include "serial/memory_serial_backend.h"
#include "serial/posix_serial_backend.h"
#include "platform/messages.h"

namespace qv {

class MainWindowTest : public QObject {
  Q_OBJECT

  struct Posted {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };

  // A window with an idle worker behind it; the start-up search is held back.
  struct Fixture {
    explicit Fixture(const std::string& profile_text = "") {
      const std::string path = (QDir::tempPath() + "/qv-ui-" + QString::number(QCoreApplication::applicationPid()) + ".ini").toStdString();
      std::ofstream(path) << profile_text;
      profile = std::make_unique<Profile>(path);
      window = std::make_unique<CVENTRA_UPGRADERDlg>(dialogs, serial, registry, *profile, book);
      window->worker_post_hook = [this](UINT m, WPARAM w, LPARAM l) { posts.push_back({m, w, l}); };
      window->show();
      window->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(window.get()));  // shortcuts need an active window
      window->Initialise();
      window->find_handset_timer().stop();
      QVERIFY(QTest::qWaitFor([&] { return window->worker_thread()->worker() != 0; }, 5000));
    }
    std::vector<LPARAM> PostedLparams(UINT msg) const {
      std::vector<LPARAM> out;
      for (const auto& p : posts) {
        if (p.msg == msg) out.push_back(p.lparam);
      }
      return out;
    }
    FakeDialogs dialogs;
    MemorySerialBackend serial;
    MemoryRegistry registry;
    LogBook book;
    std::unique_ptr<Profile> profile;
    std::unique_ptr<CVENTRA_UPGRADERDlg> window;
    std::vector<Posted> posts;
  };

  // A session has ended, as the worker tells it: the six controls come on.
  static void SessionEnded(CVENTRA_UPGRADERDlg& w) {
    w.PostToMain(WM_USER_BTN_CTRL, BTN_ENABLE, 0);
    QVERIFY(QTest::qWaitFor([&] { return w.path_field()->isEnabled(); }, 2000));
  }

  // Contrast ratio of two colours as the accessibility guidelines define it.
  static double Contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
      auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  }

  static bool SixEnabled(CVENTRA_UPGRADERDlg& w, bool start, bool open, bool others) {
    return w.start_button()->isEnabled() == start && w.open_button()->isEnabled() == open &&
           w.path_field()->isEnabled() == others && w.port_setup_button()->isEnabled() == others &&
           w.force_boot_box()->isEnabled() == others && w.downgrade_box()->isEnabled() == others;
  }

 private slots:
  void startsWithTheBatteryQuestionAndEverythingButExitDisabled() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    QCOMPARE(f.dialogs.asked.front(),
             QString("Ensure fully charged battery is used during the upgrade process."));
    QVERIFY(SixEnabled(w, false, false, false));
    QVERIFY(w.exit_button()->isEnabled());
    QCOMPARE(w.windowTitle(), QString("Marlune QV Upgrader (v1.7.0)"));
    QVERIFY(!w.port_setup_button()->isVisible());
    QCOMPARE(w.frameGeometry().size(), QSize(650, 480));  // the frame included
    QCOMPARE(w.start_button()->State(), 'X');
    // The disabled path field stays readable.
    const QPalette& palette = w.path_field()->palette();
    QVERIFY(Contrast(palette.color(QPalette::Disabled, QPalette::Text),
                     palette.color(QPalette::Disabled, QPalette::Base)) >= 4.5);
  }

  void developmentModeFromTheProfile() {
    Fixture f("[DEVELOPMENT]\nDEV=1\n");
    QCOMPARE(f.window->windowTitle(), QString("DEVELPEMENT mode enable - v (v1.7.0)"));
    QVERIFY(f.window->port_setup_button()->isVisible());
    QVERIFY(!f.window->force_boot_box()->isVisible());
  }

  void enabledControlsThroughARegularUpgrade() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    QCOMPARE(w.OnMessage(WM_USER_DEVICE_COUNT, 1, 0), LRESULT{1});
    QVERIFY(SixEnabled(w, true, true, false));
    std::string port = "COM5";
    int baud = 460800;
    w.OnMessage(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&port), reinterpret_cast<LPARAM>(&baud));
    QCOMPARE(w.windowTitle(), QString("COM5 ( 460800bps ) - v(v1.7.0)"));
    w.file_path = "/tmp/image.stf";
    w.OnStart();
    QVERIFY(SixEnabled(w, false, false, false));
    w.OnMessage(WM_USER_BTN_CTRL, 0, 0);
    QVERIFY(SixEnabled(w, false, false, false));
    w.OnMessage(WM_USER_BTN_CTRL, BTN_ENABLE, 0);
    QVERIFY(SixEnabled(w, true, true, true));
    QVERIFY(f.dialogs.boxes.empty());
  }

  void progressRanges() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    const struct {
      WPARAM n;
      LPARAM part;
      int max;
      bool busy;
    } cases[] = {{4, CHECK_COM_PORT_PART, 23, false},
                 {0, CHECK_COM_PORT_PART, 65535, false},
                 {32767, UPGRADE_PART, 32767, true},
                 {40000, UPGRADE_PART, 40000, true}};
    for (const auto& c : cases) {
      w.OnMessage(WM_USER_PROG_SETUP, c.n, c.part);
      QCOMPARE(w.progress()->minimum(), 0);
      QCOMPARE(w.progress()->maximum(), c.max);
      QCOMPARE(w.progress()->value(), 0);
      QCOMPARE(w.busy(), c.busy);
    }
    w.OnMessage(WM_USER_PROG_PROC, 0, 7);
    QCOMPARE(w.progress()->value(), 7);
    // Positions outside the range are taken as its ends.
    w.OnMessage(WM_USER_PROG_SETUP, 16, UPGRADE_PART);
    w.OnMessage(WM_USER_PROG_PROC, 0, 100);
    QCOMPARE(w.progress()->value(), 16);
    w.OnMessage(WM_USER_PROG_PROC, 0, -3);
    QCOMPARE(w.progress()->value(), 0);
  }

  void theTransferTextSaysTheShareAndTheTimeLeft() {
    using Seconds = std::chrono::duration<double>;
    const struct {
      int done, total;
      std::optional<Seconds> elapsed;
      const char* text;
    } cases[] = {
        {0, 16, Seconds(5), "0%"},  // nothing sent yet: no rate to reckon with
        {4, 16, Seconds(20), "25% \u00b7 1:00 left"},
        {1, 3, Seconds(1.4), "33% \u00b7 0:03 left"},  // 2.8 s, rounded
        {1, 464, Seconds(6), "0% \u00b7 46:18 left"},  // a 29 MiB image's first segment
        {8, 16, std::nullopt, "50%"},  // a transfer that ended short keeps its share only
        {16, 16, Seconds(30), "100%"},
        {20, 16, Seconds(30), "100%"},
        {3, 0, Seconds(1), ""},
    };
    for (const auto& c : cases) {
      QCOMPARE(TransferText(c.done, c.total, c.elapsed), QString::fromUtf8(c.text));
    }
  }

  // The regular transfer's text comes with its setup, stays its share alone once the
  // session has ended however it ended, and goes with the next START or search; the
  // modem procedure's own texts are left alone. Both parts of the text are readable.
  void theTransferTextOnTheBar() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    QProgressBar& bar = *w.progress();
    QVERIFY(!bar.isTextVisible());
    w.OnMessage(WM_USER_PROG_SETUP, 16, UPGRADE_PART);
    QVERIFY(bar.isTextVisible());
    QCOMPARE(bar.text(), QString("0%"));
    w.OnMessage(WM_USER_PROG_PROC, 0, 4);
    QVERIFY2(bar.text().startsWith(QString::fromUtf8("25% \u00b7 ")) && bar.text().endsWith(" left"),
             qPrintable(bar.text()));
    w.OnSessionEnd({EndResult::kFailed, 146, "", {}});  // from the worker's thread, queued
    QVERIFY(QTest::qWaitFor([&] { return bar.text() == "25%"; }, 2000));
    w.OnMessage(WM_USER_PROG_PROC, 0, 5);  // late: no time left any more
    QCOMPARE(bar.text(), QString("31%"));
    w.file_path = "/tmp/image.stf";
    w.OnStart();
    QVERIFY(!bar.isTextVisible());
    w.OnMessage(WM_USER_PROG_SETUP, 16, UPGRADE_PART);
    w.OnMessage(WM_USER_PROG_SETUP, 4, CHECK_COM_PORT_PART);
    QVERIFY(!bar.isTextVisible());

    w.SetProgressText("Ready to Start...");
    w.OnMessage(WM_USER_PROG_SETUP, 4, CHECK_COM_PORT_PART);
    w.OnStart();
    QVERIFY(bar.isTextVisible());
    QCOMPARE(bar.text(), QString("Ready to Start..."));

    const QPalette& palette = bar.palette();
    QVERIFY(Contrast(palette.color(QPalette::HighlightedText), palette.color(QPalette::Highlight)) >= 4.5);
    QVERIFY(Contrast(palette.color(QPalette::Text), palette.color(QPalette::Base)) >= 4.5);
  }

  // "Save log…" in the window's menu: the log without the development mode, into the
  // file the user names, or a box saying why it could not be written.
  void theWindowMenuSavesTheLog() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    f.book.AddLine("the line a bug report needs", kRed, LOG_NOTE);
    // Right-click on the window; `choose` is picked from the menu that comes up.
    auto from_menu = [&](const QString& choose) {
      QStringList texts;
      QTimer pick;  // the menu runs a loop of its own: chosen from there
      pick.setInterval(10);
      QObject::connect(&pick, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        pick.stop();
        for (QAction* action : menu->actions()) texts << action->text();
        for (QAction* action : menu->actions()) {
          if (action->text() == choose) action->trigger();
        }
        menu->close();
      });
      pick.start();
      QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(20, 450), w.mapToGlobal(QPoint(20, 450)));
      QApplication::sendEvent(&w, &click);
      return texts;
    };
    const QString dir =
        QDir::tempPath() + "/qv-save-log-" + QString::number(QCoreApplication::applicationPid());
    QVERIFY(QDir().mkpath(dir));
    f.dialogs.save_path = dir + "/log.txt";
    const QString save = QString::fromUtf8("Save log\u2026");
    QCOMPARE(from_menu(save), (QStringList{"About Marlune QV Upgrader", save}));
    QCOMPARE(f.dialogs.save_suggestions.size(), qsizetype{1});
    QVERIFY(f.dialogs.save_suggestions[0].startsWith(QDir::homePath() + "/qv-upgrader-log-"));
    QFile saved(*f.dialogs.save_path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().contains("] the line a bug report needs\n"));
    QVERIFY(f.dialogs.boxes.empty());

    f.dialogs.save_path = dir + "/no such folder/log.txt";
    from_menu(save);
    QCOMPARE(f.dialogs.boxes.size(), size_t{1});
    QVERIFY2(f.dialogs.boxes[0].text.startsWith("The log could not be saved in " + *f.dialogs.save_path),
             qPrintable(f.dialogs.boxes[0].text));
    QDir(dir).removeRecursively();
  }

  void boxesOfTheWorker() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    w.OnMessage(WM_USER_BTN_CTRL, BTN_ENABLE, 149);
    w.OnMessage(WM_USER_BTN_CTRL, BTN_ENABLE, 146);
    w.OnMessage(WM_USER_BTN_CTRL, BTN_ENABLE, 99999);
    QCOMPARE(f.dialogs.boxes.size(), size_t{3});
    QCOMPARE(f.dialogs.boxes[0].text, QString("Upgrade has been completed!"));
    QCOMPARE(f.dialogs.boxes[0].icon, ui::Icon::kInformation);
    QCOMPARE(f.dialogs.boxes[1].text, QString("Upgrade failed.\nPlease reboot your Marlune QV and PC."));
    QCOMPARE(f.dialogs.boxes[1].icon, ui::Icon::kError);
    QCOMPARE(f.dialogs.boxes[2].text, QString("Unknown error occurred"));
    for (const auto& b : f.dialogs.boxes) {
      QCOMPARE(b.caption, QString("Marlune QV Upgrader"));
      QVERIFY(b.on_top);
    }
    // A status string without text leaves the status line alone.
    w.OnMessage(WM_USER_STATIC_LOG_CTRL, 0, IDS_UPGRADE_IN_PROGRESS);
    w.OnMessage(WM_USER_STATIC_LOG_CTRL, 0, 99999);
    QVERIFY(w.status_line()->text().startsWith("Upgrade is in progress"));
  }

  void deviceCounts() {
    for (const auto& [count, text] : std::vector<std::pair<int, QString>>{
             {0, "Handset is not connected.\r\nPlease connect the device and try again."},
             {2, "Multiple Marlune QVs are found.\nOnly one Marlune QV can be upgraded at one time."}}) {
      Fixture f;
      QCOMPARE(f.window->OnMessage(WM_USER_DEVICE_COUNT, static_cast<WPARAM>(count), 0), LRESULT{0});
      QCOMPARE(f.dialogs.boxes.size(), size_t{1});
      QCOMPARE(f.dialogs.boxes[0].text, text);
      QCOMPARE(f.dialogs.boxes[0].icon, ui::Icon::kWarning);
      // And the program closes: the worker is asked to end.
      QVERIFY(QTest::qWaitFor([&] { return !f.PostedLparams(WM_CLOSE).empty(); }, 2000));
    }
  }

  void automaticModeOpensAndStartsByItself() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    w.OnMessage(WM_USER_DEVICE_COUNT, 1, 0);
    w.DropFiles({"/tmp/image.stf"});
    w.OnMessage(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2);  // "&Upgrade" another phone
    QCOMPARE(f.dialogs.end_dialogs, 1);
    QCOMPARE(w.automatic_mode(), 1);
    QVERIFY(!w.busy());
    w.OnStart();  // searches again after 500 ms
    QVERIFY(!w.start_button()->isEnabled());
    QVERIFY(w.find_handset_timer().isActive());
    QCOMPARE(w.find_handset_timer().interval(), 500);
    w.find_handset_timer().stop();
    QCOMPARE(w.OnMessage(WM_USER_DEVICE_COUNT, 1, 0), LRESULT{1});
    QCOMPARE(w.automatic_mode(), 0);
    QCOMPARE(f.PostedLparams(WM_USER_START_UPGRADE).size(), size_t{1});
    QVERIFY(SixEnabled(w, false, false, false));
  }

  void theDevelopmentKeySequence() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    auto keys = [&](int pause_ms) {
      for (Qt::Key k : {Qt::Key_G, Qt::Key_U, Qt::Key_W, Qt::Key_Y}) {
        QTest::keyClick(&w, k, Qt::ControlModifier);
        if (pause_ms > 0) QTest::qWait(pause_ms);
      }
    };
    keys(0);
    QCOMPARE(w.dev_mode(), 1);
    QVERIFY(w.force_boot_box()->isVisible() && w.downgrade_box()->isVisible());
    QCOMPARE(w.windowTitle(), QString("DEVELPEMENT mode enable - v (v1.7.0)"));
    QCOMPARE(f.PostedLparams(WM_USER_DEV_MODE), (std::vector<LPARAM>{DEV_MODE_ON}));
    keys(0);
    QCOMPARE(w.dev_mode(), 0);
    QVERIFY(!w.force_boot_box()->isVisible());
    QCOMPARE(f.PostedLparams(WM_USER_DEV_MODE), (std::vector<LPARAM>{DEV_MODE_ON, DEV_MODE_OFF}));
    keys(600);  // too slow
    QCOMPARE(w.dev_mode(), 0);
  }

  void logKeys() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    QTest::keyClick(&w, Qt::Key_T, Qt::ControlModifier);
    QVERIFY(f.PostedLparams(WM_USER_LOG_VIEW).empty());
    QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(f.PostedLparams(WM_USER_LOG_VIEW), (std::vector<LPARAM>{LOG_VIEW_TOGGLE}));
    for (int key = 1; key <= 4; ++key) w.DevKey(key);
    QTest::keyClick(&w, Qt::Key_T, Qt::ControlModifier);
    QCOMPARE(f.PostedLparams(WM_USER_LOG_VIEW), (std::vector<LPARAM>{LOG_VIEW_TOGGLE, DUMP_TOGGLE}));
  }

  void enterAndEscDoNothing() {
    Fixture f;
    const std::size_t before = f.posts.size();
    QTest::keyClick(f.window.get(), Qt::Key_Return);
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    QVERIFY(f.window->isVisible());
    QCOMPARE(f.posts.size(), before);
  }

  // Dropped on the window or on the path field, which by then holds typed text.
  void droppingFilesKeepsTheFirst() {
    for (const bool on_field : {false, true}) {
      Fixture f;
      CVENTRA_UPGRADERDlg& w = *f.window;
      SessionEnded(w);
      w.path_field()->setFocus();
      QTest::keyClicks(w.path_field(), "/data/old.stf");
      QWidget* target = on_field ? static_cast<QWidget*>(w.path_field()) : &w;
      QMimeData mime;
      mime.setUrls({QUrl::fromLocalFile("/data/a.stf"), QUrl::fromLocalFile("/data/b.stf"),
                    QUrl::fromLocalFile("/data/c.stf")});
      mime.setText("file:///data/a.stf\nfile:///data/b.stf\nfile:///data/c.stf");  // as file managers send it
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &enter);
      QVERIFY(enter.isAccepted());
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &drop);
      QCOMPARE(w.file_path, QString("/data/a.stf"));
      QCOMPARE(w.path_field()->text(), QString("/data/a.stf"));
      QVERIFY(w.start_button()->isEnabled());  // nothing else changes
      QVERIFY(f.PostedLparams(WM_USER_START_UPGRADE).empty());
    }
  }

  // Ctrl+U and Ctrl+Y are editing keys of a text field; here they are the window's.
  void keysWorkWhileThePathFieldHasTheFocus() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    SessionEnded(w);
    w.path_field()->setFocus();
    QTest::keyClicks(w.path_field(), "/data/old.stf");
    QTest::keyClick(w.path_field(), Qt::Key_Backspace);
    for (Qt::Key k : {Qt::Key_G, Qt::Key_U, Qt::Key_W, Qt::Key_Y}) {
      QTest::keyClick(w.path_field(), k, Qt::ControlModifier);
    }
    QCOMPARE(w.dev_mode(), 1);
    QCOMPARE(w.path_field()->text(), QString("/data/old.st"));
    QTest::keyClick(w.path_field(), Qt::Key_T, Qt::ControlModifier);
    QTest::keyClick(w.path_field(), Qt::Key_D, Qt::ControlModifier);
    QCOMPARE(f.PostedLparams(WM_USER_LOG_VIEW), (std::vector<LPARAM>{DUMP_TOGGLE, LOG_VIEW_TOGGLE}));
    QVERIFY(w.path_field()->hasFocus());
  }

  // The port setup runs on the worker's request without a modal loop: the window
  // stays usable, and EXIT ends the program with the dialog open.
  void exitWhileThePortSetupIsOpen() {
    Fixture f("[DEVELOPMENT]\nDEV=1\n");
    CVENTRA_UPGRADERDlg& w = *f.window;
    bool finished = false;
    w.OnFinished([&] { finished = true; });
    SessionEnded(w);
    QTest::mouseClick(w.port_setup_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return w.port_setup_dialog() != nullptr && w.port_setup_dialog()->isVisible(); }, 5000));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(w.port_setup_dialog()->windowTitle().trimmed().isEmpty());  // no caption text
    QTest::mouseClick(w.exit_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 5000));
    QVERIFY(w.port_setup_dialog() == nullptr);
  }

  // OK in the port setup: the worker takes the choice and tells the window.
  void aPortChosenInThePortSetup() {
    Fixture f("[DEVELOPMENT]\nDEV=1\n");
    f.registry.Set(ParseRegistryText(
        "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"\\\\Device\\\\VCP0\"=\"ttyUSB0\"\n"
        "\"\\\\Device\\\\VCP1\"=\"ttyUSB4\"\n"));
    CVENTRA_UPGRADERDlg& w = *f.window;
    SessionEnded(w);
    QTest::mouseClick(w.port_setup_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return w.port_setup_dialog() != nullptr && w.port_setup_dialog()->isVisible(); }, 5000));
    ui::CAdmComSetup* dialog = w.port_setup_dialog();
    auto boxes = dialog->findChildren<QComboBox*>();
    QCOMPARE(boxes.size(), qsizetype{2});
    boxes[0]->setCurrentText("ttyUSB4");
    boxes[1]->setCurrentText("460800");
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->text() == QString::fromUtf8("확인")) QTest::mouseClick(button, Qt::LeftButton);
    }
    QVERIFY(QTest::qWaitFor([&] { return w.windowTitle() == "ttyUSB4 ( 460800bps ) - v(v1.7.0)"; }, 5000));
  }

  void startWithoutAFile() {
    Fixture f;
    f.window->OnMessage(WM_USER_DEVICE_COUNT, 1, 0);
    f.window->OnStart();
    QCOMPARE(f.dialogs.boxes.size(), size_t{1});
    QCOMPARE(f.dialogs.boxes[0].text, QString("Please select the upgrade File"));
    QVERIFY(f.PostedLparams(WM_USER_START_UPGRADE).empty());
  }

  void optionBits() {
    const struct {
      bool force, downgrade;
      LPARAM bits;
    } cases[] = {{true, true, 5}, {true, false, 4}, {false, true, 1}, {false, false, 0}};
    for (const auto& c : cases) {
      Fixture f;
      CVENTRA_UPGRADERDlg& w = *f.window;
      for (int key = 1; key <= 4; ++key) w.DevKey(key);
      w.OnMessage(WM_USER_BTN_CTRL, BTN_ENABLE, 0);
      w.force_boot_box()->setChecked(c.force);
      w.downgrade_box()->setChecked(c.downgrade);
      w.file_path = "/tmp/image.stf";
      w.OnStart();
      QCOMPARE(f.PostedLparams(WM_USER_START_UPGRADE), (std::vector<LPARAM>{c.bits}));
    }
  }

  void theLogWindowShowsEveryLineInItsColour() {
    LogBook book([] { return LocalTime{2026, 12, 16, 9, 0, 0, 7}; });
    bool hide_asked = false;
    ui::CATLog log(book, [&] { hide_asked = true; });
    for (int i = 0; i < 3000; ++i) book.AddLine("line " + std::to_string(i), kBlue, LOG_RX);
    book.AddLine("a\rb", kRed, LOG_NOTE);
    book.AddLine("next", kAmber, LOG_NOTE);
    log.Flush();
    const QStringList lines = log.PlainText().split('\n');
    QCOMPARE(lines.size(), 3000 + 3);  // "a" / "b" + "next" on the same line as "b"
    QCOMPARE(lines[0], QString("[2026/12/16 09:00:00.007]R: line 0"));
    QCOMPARE(lines[3001], QString("b[2026/12/16 09:00:00.007] next"));
    QTextCursor cursor(log.view()->document()->findBlockByNumber(2999));
    cursor.movePosition(QTextCursor::EndOfBlock);
    QCOMPARE(cursor.charFormat().foreground().color(), QColor(0, 0, 255));
    // Esc asks the worker to hide the window; Clean empties it; Save writes the lines.
    QTest::keyClick(&log, Qt::Key_Escape);
    QVERIFY(hide_asked);
    const QString path = QDir::tempPath() + "/qv-log-save.txt";
    QVERIFY(log.SaveTo(path));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().startsWith("[2026/12/16 09:00:00.007]R: line 0\n"));
    // Clean empties the book too; the next line starts at the top.
    log.Clean();
    QVERIFY(log.PlainText().isEmpty());
    QCOMPARE(book.Size(), std::size_t{0});
    book.AddLine("after", kBlack, LOG_NOTE);
    log.Flush();
    QCOMPARE(log.PlainText(), QString("[2026/12/16 09:00:00.007] after\n"));
  }

  // A reader who scrolled up keeps the lines he reads in place while new ones come,
  // even as the oldest are dropped; at the end, the view follows the new lines.
  void theLogWindowFollowsNewLinesOnlyFromTheEnd() {
    LogBook book([] { return LocalTime{2026, 12, 16, 9, 0, 0, 7}; }, 500);
    ui::CATLog log(book, [] {});
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QScrollBar* bar = log.view()->verticalScrollBar();
    int next = 0;
    auto add = [&](int count) {
      for (int i = 0; i < count; ++i, ++next) {
        book.AddLine("line " + std::to_string(next), kBlue, LOG_RX);
      }
      log.Flush();
    };
    auto line_at = [&](int y) { return log.view()->cursorForPosition(QPoint(1, y)).block(); };
    auto top_line = [&] { return line_at(1).text(); };

    add(300);
    QCOMPARE(bar->value(), bar->maximum());
    for (int i = 0; i < 3; ++i) bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const QString reading = top_line();
    const int value = bar->value();
    QVERIFY(value > 60);  // below the lines that will be dropped
    add(100);
    QCOMPARE(bar->value(), value);
    QCOMPARE(top_line(), reading);
    add(150);  // 550 lines: the 50 oldest go, from the book and from the view
    QCOMPARE(top_line(), reading);
    QVERIFY(log.view()->document()->blockCount() <= 502);
    QCOMPARE(book.Size(), std::size_t{501});

    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    add(10);
    QCOMPARE(bar->value(), bar->maximum());
    const QTextBlock last = log.view()->document()->lastBlock().previous();
    QCOMPARE(last.text(), QString("[2026/12/16 09:00:00.007]R: line 559"));
    QVERIFY(line_at(log.view()->viewport()->height() - 20).blockNumber() >= last.blockNumber() - 3);
    // A smaller window moves the end away from a reader who stayed there; he still follows.
    log.resize(400, 300);
    QVERIFY(QTest::qWaitFor([&] { return bar->value() < bar->maximum(); }, 2000));
    add(10);
    QCOMPARE(bar->value(), bar->maximum());
  }

  // The menu comes up over the text too, where the text would show its own.
  void theLogMenuOnARightClickAnywhere() {
    LogBook book;
    ui::CATLog log(book, [] {});
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (QWidget* target : {log.view()->viewport(), static_cast<QWidget*>(&log)}) {
      // A menu of the wrong kind would wait for a choice: close whatever comes up.
      QTimer::singleShot(1000, [] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
      });
      QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20), target->mapToGlobal(QPoint(20, 20)));
      QApplication::sendEvent(target, &event);
      QVERIFY(QTest::qWaitFor([&] { return log.menu()->isVisible(); }, 500));
      QStringList texts;
      for (QAction* action : log.menu()->actions()) texts << action->text();
      QCOMPARE(texts, (QStringList{"&Clean", "&Exit", "&Save..."}));
      log.menu()->close();
    }
  }

  // A thread waiting for the window answers what the window's handler sends to it
  // meanwhile; and when the window goes away, a wait without an answer ends.
  void aThreadWaitingForTheWindow() {
    struct Echo final : Window {
      using Window::Window;
      LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM) override { return msg == 42 ? static_cast<LRESULT>(wparam) + 1 : 0; }
    };
    QObject gui;
    GuiBridge bridge(gui);
    std::atomic<int> answer{-1};
    std::atomic<bool> unanswered_ended{false};
    std::thread worker([&] {
      MessageLoop loop;
      Echo echo(loop);
      const Hwnd hwnd = echo.hwnd();
      answer = bridge.Await<int>([hwnd](GuiBridge::Reply<int> reply) {
                       reply(static_cast<int>(SendMessage(hwnd, 42, 6, 0)));
                     }).value_or(0);
      unanswered_ended = !bridge.Await<int>([](GuiBridge::Reply<int>) {}).has_value();
    });
    const bool answered = QTest::qWaitFor([&] { return answer == 7; }, 5000);
    bridge.Cancel();
    worker.join();
    QVERIFY(answered);
    QVERIFY(unanswered_ended);
  }

  void exitAsksOnlyWhenBusy() {
    Fixture f;
    CVENTRA_UPGRADERDlg& w = *f.window;
    w.OnMessage(WM_USER_PROG_SETUP, 10, UPGRADE_PART);
    f.dialogs.yes = false;
    w.request_exit();
    QCOMPARE(f.dialogs.asked.back(), QString("Do you want to exit the program?"));
    QVERIFY(f.PostedLparams(WM_CLOSE).empty());
    Fixture g;
    g.window->request_exit();
    QCOMPARE(g.dialogs.asked.size(), qsizetype{1});  // only the battery question
    QCOMPARE(g.PostedLparams(WM_CLOSE).size(), size_t{1});
  }
};

}  // namespace qv

QTEST_MAIN(qv::MainWindowTest)
#include "main_window_test.moc"
