// The real main window on the offscreen platform serving a handset on its USB modem
// port: the simulated modem handset in memory, the modem procedure on a virtual clock,
// the worker behind the window as in the program.
#include <QDir>
#include <QTest>
#include <memory>

#include "app/main_window.h"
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
