// Every way an upgrade ends, told the same by every front end: the command line (its
// verdict and report), the station (its report) and the window's worker (its end
// message), each against a simulated handset on a pseudo-terminal, in real time.
#include <signal.h>

#include <optional>
#include <thread>

#include "end_to_end_fixture.h"
#include "image/version_policy.h"
#include "log/log_book.h"
#include "platform/messages.h"
#include "platform/registry_file.h"
#include "res/string_table.h"
#include "serial/ccom.h"
#include "serial/posix_serial_backend.h"
#include "session/upgrade_proc.h"
#include "support/recording_front_end.h"

namespace qv::test {
namespace {

struct EndRow {
  const char* name;
  std::vector<std::string> sim;  // the handset
  std::optional<ImageTexts> image = {};  // the archive's texts, when not the usual ones
  bool answer_yes = false;          // the same-version question
  bool interrupt = false;           // stopped once the transfer has begun
  bool missing_image = false;
  bool in_station = true;  // a station checks a port where nobody answers again: no end
  const char* result;
  std::string reason;  // empty: any, as long as all say the same
};

// What one front end said of the run.
struct Told {
  std::string result;
  std::string reason;
};

class SessionEnds : public EndToEnd {
 protected:
  std::string ImagePath(const EndRow& row) {
    return row.missing_image ? std::string(dir_ / "no-such.stf") : std::string(dir_ / "fw.stf");
  }

  // qv-upgrader-cli with `options`, the row's answer and its image, on this folder's
  // simulated machine.
  std::unique_ptr<Process> StartProgram(const EndRow& row, std::vector<std::string> options,
                                        const std::string& name) {
    std::vector<std::string> argv = {QV_CLI_BIN, row.answer_yes ? "--yes" : "--no"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(ImagePath(row));
    return std::make_unique<Process>(
        argv,
        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                                           {"XDG_CONFIG_HOME", dir_ / "config"},
                                           {"XDG_RUNTIME_DIR", dir_ / "tmp"}},
        dir_.path(), name);
  }

  Told ThroughTheCommandLine(const EndRow& row) {
    auto sim = StartSim(row.sim);
    auto cli = StartProgram(row, {"--report", dir_ / "cli.json"}, "cli");
    if (row.interrupt) {
      EXPECT_TRUE(cli->WaitForOutput("%", 60000)) << cli->Stdout() << cli->Stderr();
      cli->Signal(SIGINT);
    }
    cli->Wait(120000);
    sim->Terminate();
    sim->Wait(5000);
    const Json r = ReadReport("cli.json");
    // The verdict is said where the user looks, in the report's words.
    const std::string out = r["result"].string == "upgraded" ? cli->Stdout() : cli->Stderr();
    EXPECT_NE(out.find(r["message"].string), std::string::npos) << out;
    return {r["result"].string, r["message"].string};
  }

  Told ThroughTheStation(const EndRow& row) {
    std::filesystem::remove_all(dir_ / "reports");
    auto sim = StartSim(row.sim);
    auto station = StartProgram(
        row, {"--station", "--handsets", "1", "--report-dir", dir_ / "reports"}, "station");
    if (row.interrupt) {
      EXPECT_TRUE(station->WaitForOutput("started sending", 60000)) << station->Stdout();
      station->Signal(SIGINT);
    }
    const int status = station->Wait(120000);
    sim->Terminate();
    sim->Wait(5000);
    if (row.missing_image) {
      // Said at the start, before any handset is looked for; nothing to report.
      EXPECT_EQ(status, 2);
      EXPECT_TRUE(Reports().empty());
      std::string said = station->Stderr();
      if (!said.empty() && said.back() == '\n') said.pop_back();
      return {"refused", said};
    }
    const auto reports = Reports();
    EXPECT_EQ(reports.size(), 1u) << station->Stdout() << station->Stderr();
    if (reports.empty()) return {};
    const Json& r = reports.begin()->second;
    return {r["result"].string, r["message"].string};
  }

  Told ThroughTheWorker(const EndRow& row) {
    auto sim = StartSim(row.sim);
    RecordingFrontEnd front;
    front.AnswerSend(WM_USER_QUESTION, row.answer_yes ? IDYES : IDNO);
    PosixSerialBackend serial;
    LogBook book;
    FileRegistry registry(dir_ / "registry.reg");
    CUpgradeProc proc(WorkerServices{.front_end = front, .serial = serial, .log_book = book, .registry = &registry});
    EXPECT_EQ(proc.Start(), 0);
    EXPECT_TRUE(front.WaitFor(WM_USER_WORKER_READY, 5000));
    // As the window's OPEN and START do: the path into the image record, a device check,
    // and the upgrade once it found one handset.
    proc.worker_object()->image().path = ImagePath(row);
    PostMessage(proc.worker(), WM_USER_START_DEVICE_CHECK, 0, 0);
    EXPECT_TRUE(front.WaitFor(WM_USER_DEVICE_COUNT, 60000));
    const auto counts = front.messages(WM_USER_DEVICE_COUNT);
    // One handset: START. None: the device check's own end says so.
    if (!counts.empty() && counts.back().wparam == 1) {
      PostMessage(proc.worker(), WM_USER_START_UPGRADE, 0, 0);
    }
    if (row.interrupt) {
      EXPECT_TRUE(front.WaitForMessage(WM_USER_PROG_SETUP, UPGRADE_PART, 60000));
      PostMessage(proc.worker(), WM_CLOSE, 0, 0);  // the window closes
    }
    EXPECT_TRUE(front.WaitForEnd(1, 120000));
    PostMessage(proc.worker(), WM_CLOSE, 0, 0);
    front.WaitFor(WM_USER_THREAD_END, 10000);
    proc.Join();
    sim->Terminate();
    sim->Wait(5000);
    const auto endings = front.endings();
    EXPECT_EQ(endings.size(), 1u);  // one end, told once
    if (endings.empty()) return {};
    return {EndResultWord(endings.back().result), endings.back().reason};
  }
};

TEST_F(SessionEnds, EveryFrontEndTellsTheSameEnd) {
  const std::string same_mmi = "1.5_XX_MRL_Jan 15 2024 12:34:56";  // the image's, as read
  const EndRow rows[] = {
      {.name = "upgraded", .sim = {}, .result = "upgraded", .reason = "Upgrade has been completed!"},
      {.name = "cable pulled mid-transfer",
       .sim = {"--vanish-at", "3"},
       .result = "failed",
       .reason = kCableLostText},
      {.name = "refused: an older MMI",
       .sim = {"--mmi", "1.6_XX_MRL_Jan 15 2024 12:34:56"},
       .result = "refused",
       .reason = std::string(LoadString(IDS_SW_LOWER))},
      {.name = "refused: another operator",
       .sim = {"--mmi", "1.4_XX_CBX_Jan 15 2024 12:34:56"},
       .result = "refused",
       .reason = "The image is for another operator's handsets than this one."},
      {.name = "refused: an older boot loader",
       .sim = {},
       .image = ImageTexts{.bsp = "S8MAAZ01234 V1.1.0"},  // an older boot loader
       .result = "refused",
       .reason = ""},
      {.name = "refused: an older stack",
       .sim = {"--stack", "QV_SAT_MRL_V1.2.9 Jan 15 2024 12:34:56"},
       .result = "refused",
       .reason = "The image's stack version is older than the handset's."},
      {.name = "declined: the same version",
       .sim = {"--mmi", same_mmi},
       .result = "declined",
       .reason = kDeclinedSameVersion},
      {.name = "interrupted",
       .sim = {"--flash-ms", "300"},
       .interrupt = true,
       .result = "interrupted",
       .reason = "Interrupted. The handset may still be in its download mode: run the upgrade "
                 "again."},
      {.name = "a missing image",
       .sim = {},
       .missing_image = true,
       .result = "refused",
       .reason = "The image file does not exist: " + std::string(dir_ / "no-such.stf")},
      {.name = "no handset",
       .sim = {"--silent"},
       .in_station = false,
       .result = "no handset",
       .reason = std::string(LoadString(57358))},
  };
  for (const EndRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Half a megabyte: six segments to send, enough to pull the cable or stop in between.
    image_ = MakeImage(row.image.value_or(ImageTexts{}), 512 * 1024);
    WriteZip(dir_ / "fw.stf", {{"SOCQV_fw.bin", image_}});
    const Told cli = ThroughTheCommandLine(row);
    const Told worker = ThroughTheWorker(row);
    EXPECT_EQ(cli.result, row.result);
    if (!row.reason.empty()) {
      EXPECT_EQ(cli.reason, row.reason);
    }
    EXPECT_FALSE(cli.reason.empty());
    EXPECT_EQ(worker.result, cli.result);
    EXPECT_EQ(worker.reason, cli.reason);
    if (row.in_station) {
      const Told station = ThroughTheStation(row);
      EXPECT_EQ(station.result, cli.result);
      EXPECT_EQ(station.reason, cli.reason);
    }
  }
}

}  // namespace
}  // namespace qv::test
