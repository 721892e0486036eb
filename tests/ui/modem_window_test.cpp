// The real main window on the offscreen platform serving a handset on its USB modem
// port: the simulated modem handset in memory, the modem procedure on a virtual clock,
// the worker behind the window as in the program.
#include <QDir>
#include <QTest>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/main_window.h"
#include "platform/messages.h"
#include "platform/registry_file.h"
#include "platform/registry_sysfs.h"
#include "serial/memory_serial_backend.h"
#include "sim/memory_modem_port.h"
#include "support/image_builder.h"
#include "ui/fake_dialogs.h"

namespace qv {

class ModemWindowTest : public QObject {
  Q_OBJECT

  // A window whose start-up search finds one handset on its modem port.
  struct Fixture {
    Fixture(sim::ModemHandsetConfig config, const std::string& description)
        : opener(clock), profile(dir / "profile.ini") {
      handset = &opener.AddHandset("ttyACM0", std::move(config));
      registry.Set(ParseRegistryText("[" + std::string(kModemClassKey) +
                                     "\\0000]\n\"DriverDesc\"=\"" + description +
                                     "\"\n\"AttachedTo\"=\"ttyACM0\"\n"));
      window = std::make_unique<CVENTRA_UPGRADERDlg>(dialogs, serial, registry, profile, book,
                                                     &opener, &clock);
      window->OnFinished([this] { finished = true; });
      window->show();
      window->Initialise();
    }
    VirtualClock clock;
    sim::MemoryModemPortOpener opener;
    sim::ModemHandsetModel* handset = nullptr;
    test::TempDir dir;
    FakeDialogs dialogs;
    MemorySerialBackend serial;
    MemoryRegistry registry;
    LogBook book;
    Profile profile;
    std::unique_ptr<CVENTRA_UPGRADERDlg> window;
    bool finished = false;
  };

  // Holds the procedure's thread where the test says until it is opened; opened at the
  // latest when it goes, so that a failed check never leaves the thread waiting.
  class Gate {
   public:
    ~Gate() { Open(); }
    void Hold() {
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.wait(lock, [this] { return open_; });
    }
    bool held() {
      std::lock_guard lock(mu_);
      return held_;
    }
    void Open() {
      std::lock_guard lock(mu_);
      open_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, open_ = false;
  };

  static bool Shown(const FakeDialogs& d, const QString& text) {
    for (const auto& box : d.boxes) {
      if (box.text == text) return true;
    }
    return false;
  }

 private slots:
  void aHandsetThatStopsReadingEndsTheProcedureAndTheWindowStaysUsable() {
    Fixture f({.download_mode = true, .erase_ms = 1000, .stop_reading_after_blocks = 40},
              "KELD_GLOBAL USB Modem");
    CVENTRA_UPGRADERDlg& w = *f.window;
    const test::Bytes image = test::ModemImage(2 << 20);
    test::WriteFile(f.dir / "QV_modem.bin", image);
    f.dialogs.open_path = QString::fromStdString(f.dir / "QV_modem.bin");

    QVERIFY(QTest::qWaitFor([&] { return w.open_button()->isEnabled(); }, 10000));
    QTest::mouseClick(w.open_button(), Qt::LeftButton);
    QVERIFY(w.modem().state().modem_file_accepted);
    const std::int64_t start = f.clock.NowMs();
    QTest::mouseClick(w.start_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !w.modem().running(); }, 20000));
    QCOMPARE(w.modem().Join(), 1);
    // Bounded: the procedure's own pauses, the erase, forty blocks and three writes
    // waited out, not a wait for every remaining block.
    QVERIFY(f.clock.NowMs() - start < 120000);
    QVERIFY(f.handset->report().headers.back().command == 0xD1);
    QVERIFY(!f.handset->report().ended);
    QTRY_VERIFY(w.start_button()->isEnabled() && w.open_button()->isEnabled());

    // The handset takes data again: START runs the whole upgrade.
    f.handset->ResumeReading();
    QTest::mouseClick(w.start_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return f.dialogs.end_dialogs == 1; }, 20000));
    QCOMPARE(w.modem().Join(), 0);
    QVERIFY(f.handset->report().ended);
    QVERIFY(f.handset->FlashHolds(image, w.modem().state().boot_erase));
    QCOMPARE(w.status_line()->text(), QString("Upgrade completed"));
    QVERIFY(!f.finished);
  }

  // Closing the window while the procedure writes the flash asks first, as while a
  // regular transfer runs. No: the upgrade goes on to its end dialog. Yes: the window
  // stays in view with the procedure's progress, is not asked again, and closes once
  // the flash is written; never does the program end with the handset half written.
  void closingWhileTheProcedureWritesAsksFirstAndNeverCutsItShort() {
    for (const bool yes : {false, true}) {
      // An erase that takes long enough to be believed.
      Fixture f({.download_mode = true, .erase_ms = 1000}, "KELD_GLOBAL USB Modem");
      Gate gate;  // after the fixture: opened before the window goes
      CVENTRA_UPGRADERDlg& w = *f.window;
      const test::Bytes image = test::ModemImage(2 << 20);
      test::WriteFile(f.dir / "QV_modem.bin", image);
      f.dialogs.open_path = QString::fromStdString(f.dir / "QV_modem.bin");
      bool written_when_finished = false;
      w.OnFinished([&] {
        written_when_finished = f.handset->report().ended;
        f.finished = true;
      });
      int closes_posted = 0;
      w.worker_post_hook = [&](UINT msg, WPARAM, LPARAM) { closes_posted += msg == WM_CLOSE; };
      // Held at the first block written: erased, not yet written.
      f.handset->OnHeard([&gate, first = true](const sim::ModemReport& report) mutable {
        if (!first || report.headers.empty() || report.headers.back().command != 0xD1) return;
        first = false;
        gate.Hold();
      });

      QVERIFY(QTest::qWaitFor([&] { return w.open_button()->isEnabled(); }, 10000));
      QTest::mouseClick(w.open_button(), Qt::LeftButton);
      QTest::mouseClick(w.start_button(), Qt::LeftButton);
      QVERIFY(QTest::qWaitFor([&] { return gate.held(); }, 20000));
      f.dialogs.yes = yes;
      const qsizetype asked = f.dialogs.asked.size();
      QVERIFY(!w.close());
      QCOMPARE(f.dialogs.asked.size(), asked + 1);
      QCOMPARE(f.dialogs.asked.back(), QString("Do you want to exit the program?"));
      QVERIFY(!w.close());  // the answer stands: asked again only after No
      QCOMPARE(f.dialogs.asked.size(), asked + (yes ? 1 : 2));
      QVERIFY(w.isVisible());
      QVERIFY(w.modem().running());
      QCOMPARE(closes_posted, 0);

      gate.Open();
      if (yes) {
        QVERIFY(QTest::qWaitFor([&] { return f.finished; }, 20000));
        QVERIFY(written_when_finished);
        QVERIFY(!w.isVisible());
        QCOMPARE(f.dialogs.end_dialogs, 0);  // "Exit" was said already
      } else {
        QVERIFY(QTest::qWaitFor([&] { return f.dialogs.end_dialogs == 1; }, 20000));
        QVERIFY(w.isVisible());
        QCOMPARE(closes_posted, 0);
      }
      QCOMPARE(w.modem().Join(), 0);
      QVERIFY(f.handset->FlashHolds(image, w.modem().state().boot_erase));
    }
  }

  // Unpacking an archive for the modem path takes a while: the window keeps handling
  // its events (its timers, its drawing) meanwhile, instead of freezing.
  void theWindowKeepsRunningWhileAnArchiveIsUnpacked() {
    Fixture f({.download_mode = true}, "KELD_GLOBAL USB Modem");
    CVENTRA_UPGRADERDlg& w = *f.window;
    test::Bytes image = test::ModemImage(24 << 20);
    std::uint32_t x = 7;
    for (std::size_t i = 60000; i < image.size(); ++i) {  // past the version texts: noise
      x = x * 1664525 + 1013904223;
      image[i] = static_cast<std::uint8_t>(x >> 24);
    }
    test::WriteZip(f.dir / "modem.stf", {{"QV_modem.bin", image}});
    f.dialogs.open_path = QString::fromStdString(f.dir / "modem.stf");
    QVERIFY(QTest::qWaitFor([&] { return w.open_button()->isEnabled(); }, 10000));
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(1);
    QTest::mouseClick(w.open_button(), Qt::LeftButton);
    const int during = ticks;
    tick.stop();
    QVERIFY2(during > 0, "the window's thread stood still while the archive was unpacked");
    QVERIFY(w.modem().state().modem_file_accepted);
  }

  void aPortThatRefusesItsSettingsEndsTheProgramWithStatusOne() {
    // A kind that is probed at start-up: the start-up scan meets the refusal.
    Fixture f({.refuses_settings = true}, "Marlune QV USB Modem");
    QVERIFY(QTest::qWaitFor([&] { return f.finished; }, 10000));
    QVERIFY(Shown(f.dialogs, "Please check your connection."));
    QCOMPARE(f.window->exit_status(), 1);
    QVERIFY(f.handset->report().commands.empty());
  }
};

}  // namespace qv

QTEST_MAIN(qv::ModemWindowTest)
#include "modem_window_test.moc"
