// The cable pulled mid-transfer, through the window on the offscreen platform against
// the simulated handset on a pseudo-terminal: the warning box, and the buttons back.
#include <QTest>
#include <fstream>
#include <iterator>

#include "app/main_window.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "platform/messages.h"
#include "support/image_builder.h"
#include "support/process.h"
#include "ui/fake_dialogs.h"

namespace qv {

// Drives the real upgrade window against a simulator process and, in a second case, with messages
// alone. The first case opens an image, starts the transfer, lets the port vanish and then checks
// the recorded boxes, the buttons and the simulator's report. The second hands the window the
// messages a running session would send and checks title and START.
class CableLossGuiTest : public QObject {
  Q_OBJECT

 private slots:
  void aCableUnpluggedMidTransferShowsTheWarningAndGivesTheButtonsBack() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 1048576)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf", "--report",
                       dir / "report.json", "--vanish-at", "3"},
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
    // OPEN comes on only once the window has found the handset, so OnOpen must wait for it.
    QVERIFY(QTest::qWaitFor([&] { return window.open_button()->isEnabled(); }, 30000));
    window.OnOpen();
    QTest::mouseClick(window.start_button(), Qt::LeftButton);
    QVERIFY(!window.start_button()->isEnabled());

    const QString warning = "Cable connection lost!\n Turn off and on modem and Retry again";
    // Searches every recorded box, since others may come before the warning; the text must match
    // exactly, including the space after the line break. qWaitFor repeats this while running the
    // event loop, which lets the window react.
    auto warned = [&] {
      for (const auto& box : dialogs.boxes) {
        if (box.text == warning) return true;
      }
      return false;
    };
    QVERIFY(QTest::qWaitFor(warned, 15000));
    QVERIFY(QTest::qWaitFor([&] { return window.start_button()->isEnabled(); }, 5000));
    QVERIFY(window.open_button()->isEnabled());
    // FakeDialogs counts each UpgradeEnd call, so zero means the lost cable never led to the end
    // dialog.
    QCOMPARE(dialogs.end_dialogs, 0);
    for (const auto& box : dialogs.boxes) {
      if (box.text != warning) QVERIFY2(box.icon != ui::Icon::kError, qPrintable(box.text));
    }

    sim.Terminate();
    sim.Wait(5000);
    std::ifstream in(dir / "report.json");
    // The empty braces are the end-of-stream iterator, so the whole file is read; a report that
    // cannot be opened gives an empty string and fails the check below.
    const std::string report(std::istreambuf_iterator<char>(in), {});
    QVERIFY2(report.find("\"finished\": false") != std::string::npos, report.c_str());
  }

  // A session that follows its handset to a new port name puts the name in the
  // title; START stays off while the session runs.
  void aPortNamedDuringASessionLeavesStartOff() {
    FakeDialogs dialogs;
    PosixSerialBackend serial;
    MemoryRegistry registry;
    test::TempDir dir;
    Profile profile(dir / "profile.ini");
    LogBook book;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    window.OnMessage(WM_USER_BTN_CTRL, 0, 0);  // a session runs
    const std::string name = "ttyUSB1";
    const int baud = 460800;
    // Both parameters carry addresses, of a std::string and an int, so the two locals must stay
    // alive through this direct call.
    window.OnMessage(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&name),
                     reinterpret_cast<LPARAM>(&baud));
    QVERIFY(window.windowTitle().startsWith("ttyUSB1 ( 460800bps ) - v"));
    QVERIFY(!window.start_button()->isEnabled());
  }
};

}  // namespace qv

QTEST_MAIN(qv::CableLossGuiTest)
#include "cable_loss_gui_test.moc"
