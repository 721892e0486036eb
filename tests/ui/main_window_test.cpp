// The real main window on the offscreen platform, with the worker behind it, its boxes
// answered as a user would.
#include <QSignalSpy>
#include <QTest>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QDir>
#include <fstream>

#include "app/main_window.h"
#include "ui/fake_dialogs.h"
#include "platform/registry_file.h"
#include "res/string_table.h"
#include "serial/memory_serial_backend.h"
#include "serial/posix_serial_backend.h"
#include "session/messages.h"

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

  void droppingFilesKeepsTheFirst() {
    Fixture f;
    f.window->DropFiles({"/data/a.stf", "/data/b.stf", "/data/c.stf"});
    QCOMPARE(f.window->file_path, QString("/data/a.stf"));
    QCOMPARE(f.window->path_field()->text(), QString("/data/a.stf"));
    QVERIFY(!f.window->start_button()->isEnabled());  // nothing else changes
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
    log.Clean();
    QVERIFY(log.PlainText().isEmpty());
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
