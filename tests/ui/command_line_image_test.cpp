// The window given an image on its command line (or by the desktop's file association):
// it is opened as OPEN would, without the file dialog, once the handset was found.
#include <QDir>
#include <QTest>
#include <fstream>

#include "app/app_arguments.h"
#include "app/main_window.h"
#include "platform/registry_file.h"
#include "serial/posix_serial_backend.h"
#include "support/image_builder.h"
#include "support/process.h"
#include "ui/fake_dialogs.h"

namespace qv {

class CommandLineImageTest : public QObject {
  Q_OBJECT

 private slots:
  void theArgumentsNameAtMostOneImage() {
    QString error;
    QCOMPARE(*ImageArgument({"qv-upgrader"}, error), QString());
    QCOMPARE(*ImageArgument({"qv-upgrader", "/images/fw.stf"}, error), QString("/images/fw.stf"));
    QCOMPARE(*ImageArgument({"qv-upgrader", "fw.stf"}, error),
             QDir::current().absoluteFilePath("fw.stf"));
    QVERIFY(!ImageArgument({"qv-upgrader", "a.stf", "b.stf"}, error));
    QCOMPARE(error, QString("only one IMAGE, please"));
    QVERIFY(!ImageArgument({"qv-upgrader", "--port"}, error));
    QCOMPARE(error, QString("unknown option --port"));
  }

  void theGivenImageIsOpenedOnceTheHandsetIsFound() {
    test::TempDir dir;
    const std::string port = dir / "handset";
    test::WriteSimulatorRegistry(dir / "registry.reg", port);
    test::WriteZip(dir / "fw.stf", {{"SOCQV_fw.bin", test::MakeImage({}, 262144)}});
    test::Process sim({QV_SIM_BIN, "--link", port, "--image", dir / "fw.stf"}, {}, dir.path(), "sim");
    QVERIFY(sim.WaitForOutput("ready ", 5000));

    FakeDialogs dialogs;  // no answer for a file dialog: opening must not need one
    PosixSerialBackend serial;
    FileRegistry registry(dir / "registry.reg");
    Profile profile(dir / "profile.ini");
    LogBook book;
    CVENTRA_UPGRADERDlg window(dialogs, serial, registry, profile, book);
    const QString image = QString::fromStdString(dir / "fw.stf");
    window.OpenWhenFound(image);
    window.show();
    QVERIFY(window.Initialise());

    QVERIFY(QTest::qWaitFor([&] { return window.status_line()->text() == "Ready to Start"; }, 30000));
    QCOMPARE(window.path_field()->text(), image);
    QCOMPARE(window.file_path, image);
    QVERIFY(window.start_button()->isEnabled());
    QVERIFY(dialogs.boxes.empty());
    sim.Terminate();
  }
};

}  // namespace qv

QTEST_MAIN(qv::CommandLineImageTest)
#include "command_line_image_test.moc"
