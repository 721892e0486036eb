// A whole upgrade through the window on the offscreen platform, against the simulated
// handset on a pseudo-terminal: battery question, start-up search, OPEN, START, the
// transfer, the completion dialog, and the exit.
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

namespace qv {

class GuiUpgradeTest : public QObject {
  Q_OBJECT

 private slots:
  void aFullUpgradeEndsInTheCompletionDialog() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    std::ofstream(dir / "registry.reg")
        << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"\\\\Device\\\\VCP0\"=\"" << port << "\"\n"
        << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIMA\\0000\\Device "
           "Parameters]\n\"PortName\"=\"" << port << "\"\n";
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 1048576)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf", "--report",
                       dir / "report.json", "--exit-after-finish"},
                      {}, dir.path(), "sim");
    QVERIFY(sim.WaitForOutput("ready ", 5000));

    FakeDialogs dialogs;
    dialogs.open_path = QString::fromStdString(dir / "fw.stf");
    dialogs.end_answer = 2;  // "Exit"
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    bool finished = false;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    window.OnFinished([&] { finished = true; });
    window.show();
    QVERIFY(window.Initialise());

    // The start-up search finds the handset: START and OPEN come on.
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 30000));
    window.OnOpen();
    QCOMPARE(window.status_line()->text(), QString("Ready to Start"));
    QTest::mouseClick(window.start_button(), Qt::LeftButton);

    QVERIFY(QTest::qWaitFor([&] { return dialogs.end_dialogs == 1; }, 60000));
    QVERIFY(window.status_line()->text().startsWith("Upgrade has been completed"));
    QCOMPARE(window.progress()->value(), window.progress()->maximum());
    // "Exit": the program asks first, the transfer having begun, then closes.
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 10000));
    QVERIFY(dialogs.asked.contains("Do you want to exit the program?"));
    for (const auto& box : dialogs.boxes) QVERIFY2(box.icon != ui::Icon::kError, qPrintable(box.text));

    QCOMPARE(sim.Wait(10000), 0);
    std::ifstream in(dir / "report.json");
    const std::string report(std::istreambuf_iterator<char>(in), {});
    QVERIFY2(report.find("\"flash_matches\": true") != std::string::npos, report.c_str());
  }

  // A handset on its USB modem port: the window serves OPEN and START with the modem
  // procedure (its pauses on a virtual clock), which ends in the same completion dialog.
  void aModemHandsetIsUpgradedThroughTheWindow() {
    test::TempDir dir;
    const test::Bytes image = test::ModemImage(4 << 20);
    test::WriteFile(dir / "QV_modem.bin", image);
    MemoryRegistry registry(ParseRegistryText(
        "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0000]\n"
        "\"DriverDesc\"=\"Marlune QV USB Modem\"\n\"AttachedTo\"=\"ttyACM0\"\n"));
    VirtualClock modem_clock;
    sim::MemoryModemPortOpener modem_ports(modem_clock);
    sim::ModemHandsetModel& handset = modem_ports.AddHandset("ttyACM0", {.nv = "NV_0000000"});

    FakeDialogs dialogs;
    dialogs.open_path = QString::fromStdString(dir / "QV_modem.bin");
    dialogs.end_answer = 1;  // "&Upgrade" another phone
    MemorySerialBackend serial;
    Profile profile(dir / "profile.ini");
    LogBook book;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book, &modem_ports, &modem_clock);
    window.show();
    QVERIFY(window.Initialise());
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 10000));
    QCOMPARE(window.modem_handset_count, 1);
    window.OnOpen();
    QVERIFY(window.status_line()->text().startsWith("Ready to Start"));
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return dialogs.end_dialogs == 1; }, 60000));
    QCOMPARE(window.modem().Join(), 0);
    QCOMPARE(window.status_line()->text(), QString("Upgrade completed"));
    QVERIFY(window.automatic_mode());
    QVERIFY(dialogs.asked.contains(QString::fromUtf8(
        "Do NOT disconnect the cable while upgrade is in progress.\r\nDo you want to progress upgrading?")));
    QVERIFY(handset.report().directory_erased);
    QVERIFY(handset.FlashHolds(image, window.modem().state().boot_erase));
  }
  // SIGTERM in the middle of the transfer closes the window in order: no question
  // (nobody is there to answer it), the worker ends its session, the port is closed.
  void aSignalClosesTheWindowInOrderWithoutTheQuestion() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    std::ofstream(dir / "registry.reg")
        << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"\\\\Device\\\\VCP0\"=\"" << port << "\"\n"
        << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIMA\\0000\\Device "
           "Parameters]\n\"PortName\"=\"" << port << "\"\n";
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
    window.OnOpen();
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
