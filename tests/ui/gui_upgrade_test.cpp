// Whole upgrades through the real window on the offscreen platform, as a person does
// them: the real boxes and dialogs answered by clicking, the worker on its own thread.
// Two upgrades each: the second one chosen with "&Upgrade" in the end dialog, which
// finds the handset again and then opens and starts by itself; then "Exit".
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <fstream>
#include <iterator>

#include "app/main_window.h"
#include "app/signal_close.h"
#include "platform/registry_file.h"
#include "serial/memory_serial_backend.h"
#include "serial/posix_serial_backend.h"
#include "sim/memory_modem_port.h"
#include "support/image_builder.h"
#include "support/process.h"
#include "ui/fake_dialogs.h"
#include "ui/scripted_user.h"

namespace qv {

class GuiUpgradeTest : public QObject {
  Q_OBJECT

 private slots:
  // The simulated handset on a pseudo-terminal.
  void twoRegularUpgradesTheSecondByItself() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 1048576)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf", "--report",
                       dir / "report.json"},
                      {}, dir.path(), "sim");
    QVERIFY(sim.WaitForOutput("ready ", 5000));

    QWidget* shown = nullptr;
    test::ScriptedUser user(shown);
    user.file = QString::fromStdString(dir / "fw.stf");
    ui::WidgetDialogs dialogs;
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    bool finished = false;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    shown = &window;
    window.OnFinished([&] { finished = true; });
    QVERIFY(window.Initialise());
    window.show();
    // The battery question came before the window.
    QCOMPARE(user.boxes.at(0).text, QString("Ensure fully charged battery is used during the upgrade process."));
    QVERIFY(!user.boxes.at(0).main_window_visible);

    // The start-up search finds the handset: OPEN and START come on.
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 30000));
    QTest::mouseClick(window.open_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return window.status_line()->text() == "Ready to Start"; }, 10000));
    QCOMPARE(window.path_field()->text(), user.file);
    QCOMPARE(user.default_suffixes, QStringList{"bin"});
    int completed = 0;
    user.on_end_dialog = [&] {
      completed += window.status_line()->text().startsWith("Upgrade has been completed") &&
                   window.progress()->value() == window.progress()->maximum();
    };
    QTest::mouseClick(window.start_button(), Qt::LeftButton);

    user.end_answers = {"&Upgrade"};
    QVERIFY(QTest::qWaitFor([&] { return user.end_dialogs == 1; }, 60000));
    QVERIFY(window.start_button()->isEnabled());

    // START again: the handset is searched for, then the same file is opened and sent.
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    QVERIFY(!window.start_button()->isEnabled());
    user.end_answers = {"Exit"};
    QVERIFY(QTest::qWaitFor([&] { return user.end_dialogs == 2; }, 60000));
    QCOMPARE(completed, 2);
    QCOMPARE(window.path_field()->text(), user.file);

    // "Exit": the program asks first, the transfer having begun, then closes.
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
    QVERIFY(user.Saw("Do you want to exit the program?"));
    for (const auto& box : user.boxes) QVERIFY2(box.icon != QMessageBox::Critical, qPrintable(box.text));

    sim.Terminate();
    QCOMPARE(sim.Wait(10000), 0);
    std::ifstream in(dir / "report.json");
    const std::string report(std::istreambuf_iterator<char>(in), {});
    QVERIFY2(report.find("\"finishes\": 2,") != std::string::npos, report.c_str());
    QVERIFY2(report.find("\"matching_finishes\": 2,") != std::string::npos, report.c_str());
  }

  // No handset answered because its port could not be used: the window says why in the
  // same box as "Handset is not connected", not only in the log.
  void aPortThatCannotBeUsedIsSaidInTheNotConnectedBox() {
    test::TempDir dir;
    const std::string port = dir / "gone";  // listed, but no device behind the name
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    QWidget* shown = nullptr;
    test::ScriptedUser user(shown);
    ui::WidgetDialogs dialogs;
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    bool finished = false;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    shown = &window;
    window.OnFinished([&] { finished = true; });
    QVERIFY(window.Initialise());
    window.show();
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 30000));
    const QString why = "\n\n" + QString::fromStdString(port) +
                        ": no such port. Check that the cable is plugged in and the port's name "
                        "(qv-upgrader-cli --list shows the candidates).";
    bool said = false;
    for (const auto& box : user.boxes) {
      said = said || (box.text.startsWith("Handset is not connected.") && box.text.endsWith(why));
    }
    QVERIFY2(said, qPrintable(user.boxes.empty() ? QString() : user.boxes.back().text));
  }

  // A handset on its USB modem port: the window serves OPEN and START with the modem
  // procedure (its pauses on a virtual clock), which ends in the same end dialog.
  void twoModemUpgradesTheSecondByItself() {
    test::TempDir dir;
    const test::Bytes image = test::ModemImage(4 << 20);
    test::WriteFile(dir / "QV_modem.bin", image);
    MemoryRegistry registry(ParseRegistryText(
        "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
        "\"DriverDesc\"=\"Marlune QV USB Modem\"\n\"AttachedTo\"=\"ttyACM0\"\n"));
    VirtualClock modem_clock;
    sim::MemoryModemPortOpener modem_ports(modem_clock);
    sim::ModemHandsetModel& handset = modem_ports.AddHandset("ttyACM0", {.nv = "NV_0000000"});

    QWidget* shown = nullptr;
    test::ScriptedUser user(shown);
    user.file = QString::fromStdString(dir / "QV_modem.bin");
    ui::WidgetDialogs dialogs;
    MemorySerialBackend serial;
    Profile profile(dir / "profile.ini");
    LogBook book;
    bool finished = false;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book, &modem_ports, &modem_clock);
    shown = &window;
    window.OnFinished([&] { finished = true; });
    QVERIFY(window.Initialise());
    window.show();
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 10000));
    QTest::mouseClick(window.open_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return window.status_line()->text().startsWith("Ready to Start"); }, 10000));
    // The modem procedure's dialog adds no suffix of its own.
    QCOMPARE(user.default_suffixes, QStringList{QString()});

    // At each end dialog the procedure's thread waits for the answer: the handset can
    // be looked at.
    int ends = 0, flash_good = 0;
    user.on_end_dialog = [&] {
      ++ends;
      std::size_t resets = 0;
      for (const auto& c : handset.report().commands) resets += c == "AT+SYSReset" ? 1 : 0;
      if (resets == static_cast<std::size_t>(ends) && window.status_line()->text() == "Upgrade completed" &&
          handset.FlashHolds(image, window.modem().state().boot_erase)) {
        ++flash_good;
      }
    };
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    user.end_answers = {"&Upgrade"};
    QVERIFY(QTest::qWaitFor([&] { return user.end_dialogs == 1; }, 60000));
    QVERIFY(user.Saw(QString::fromUtf8(
        "Do NOT disconnect the cable while upgrade is in progress.\r\nDo you want to progress upgrading?")));
    QVERIFY(QTest::qWaitFor([&] { return window.start_button()->isEnabled(); }, 10000));

    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    user.end_answers = {"Exit"};
    QVERIFY(QTest::qWaitFor([&] { return user.end_dialogs == 2; }, 60000));
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
    QCOMPARE(flash_good, 2);
    QCOMPARE(window.modem().Join(), 0);
    for (const auto& box : user.boxes) QVERIFY2(box.icon != QMessageBox::Critical, qPrintable(box.text));
  }
  // While the image is sent the bar says how much is done and how long the rest takes;
  // at the end its share alone.
  void theBarShowsTheShareAndTheTimeLeftWhileTheImageIsSent() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 1048576)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf", "--flash-ms", "300"},
                      {}, dir.path(), "sim");
    QVERIFY(sim.WaitForOutput("ready ", 5000));

    FakeDialogs dialogs;
    dialogs.open_path = QString::fromStdString(dir / "fw.stf");
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    window.show();
    QVERIFY(window.Initialise());
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 30000));
    QTest::mouseClick(window.open_button(), Qt::LeftButton);
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    QProgressBar& bar = *window.progress();
    // Segments have gone and some are still to go.
    QVERIFY(QTest::qWaitFor(
        [&] { return window.busy() && bar.value() > 0 && bar.value() < bar.maximum(); }, 30000));
    QVERIFY(bar.isTextVisible());
    const QRegularExpression shown(QString::fromUtf8("^(\\d+)% \u00b7 \\d+:\\d\\d left$"));
    const QRegularExpressionMatch match = shown.match(bar.text());
    QVERIFY2(match.hasMatch(), qPrintable(bar.text()));
    QCOMPARE(match.captured(1).toInt(), bar.value() * 100 / bar.maximum());

    QVERIFY(QTest::qWaitFor([&] { return dialogs.end_dialogs == 1; }, 60000));
    QCOMPARE(bar.text(), QString("100%"));
    sim.Terminate();
    QCOMPARE(sim.Wait(10000), 0);
  }

  // SIGTERM in the middle of the transfer closes the window in order: no question
  // (nobody is there to answer it), the worker ends its session, the port is closed.
  void aSignalClosesTheWindowInOrderWithoutTheQuestion() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 1048576)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf", "--report",
                       dir / "report.json", "--flash-ms", "300"},
                      {}, dir.path(), "sim");
    QVERIFY(sim.WaitForOutput("ready ", 5000));

    FakeDialogs dialogs;
    dialogs.open_path = QString::fromStdString(dir / "fw.stf");
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    std::string log;
    struct Collect final : LogObserver {
      std::string& text;
      explicit Collect(std::string& t) : text(t) {}
      void OnLogLine(const LogLine& line) override { text += line.text; }
    } collect(log);
    const int log_id = book.Subscribe(collect);
    bool finished = false;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    SignalClose signal_close(window);
    window.OnFinished([&] { finished = true; });
    window.show();
    QVERIFY(window.Initialise());
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 30000));
    QTest::mouseClick(window.open_button(), Qt::LeftButton);
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    // The transfer runs: segments are going out.
    QVERIFY(QTest::qWaitFor([&] { return window.busy() && window.progress()->value() > 0; },
                            30000));
    const qsizetype questions = dialogs.asked.size();

    raise(SIGTERM);
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
    QCOMPARE(signal_close.signal(), SIGTERM);
    QCOMPARE(dialogs.asked.size(), questions);
    book.Unsubscribe(log_id);
    QVERIFY2(log.find("handset Port Closed") != std::string::npos, log.c_str());
    QVERIFY(log.find("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[0]") != std::string::npos);
    sim.Terminate();
    QCOMPARE(sim.Wait(5000), 0);
    std::ifstream in(dir / "report.json");
    const std::string report(std::istreambuf_iterator<char>(in), {});
    QVERIFY2(report.find("\"finished\": false") != std::string::npos, report.c_str());
  }
};

}  // namespace qv

QTEST_MAIN(qv::GuiUpgradeTest)
#include "gui_upgrade_test.moc"
