// What a station's script reads when qv-upgrader-cli ends: the exit status and the
// --report object, for results that stand whatever comes after them and for each kind
// of outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "end_to_end_fixture.h"
#include "support/image_builder.h"
#include "support/json.h"
#include "support/process.h"
#include "support/pty_pair.h"

namespace qv {
namespace {

using test::EndToEnd;
using test::MsSince;

// How a run ended stands as the handset and the user decided it, and the report says
// so: a signal after the handset confirmed changes nothing; Ctrl+C at the question is an
// interruption, not a no, and --no there is a refusal; a refusal by the stack check is a
// refusal, said in words.
TEST_F(EndToEnd, ResultsThatStand) {

  {
    SCOPED_TRACE("a signal while the window takes in the handset's confirmation");
    // The command line's output goes into a pipe the test keeps full once the last
    // segment is in (the handset takes its time over the finish): the window is held
    // in the middle of showing the success, and the signal arrives behind it.
    auto sim = StartSim({"--finish-ms", "500"});
    auto cli = StartCli({"--report", dir_ / "after.json"}, true);
    const int out = cli->stdout_fd();
    ASSERT_GT(fcntl(out, F_SETPIPE_SZ, 4096), 0);
    std::string seen;
    for (char ch = 0; seen.find("100%") == std::string::npos;) {
      ASSERT_EQ(read(out, &ch, 1), 1) << seen;
      seen += ch;
    }
    const std::string block(4096, '.');
    while (write(cli->stdout_writer_fd(), block.data(), block.size()) > 0) {
    }
    while (write(cli->stdout_writer_fd(), block.data(), 1) > 0) {  // to the last byte of room
    }
    EXPECT_EQ(sim->Wait(10000), 0);  // the handset confirmed
    cli->Signal(SIGINT);
    // The signal has reached its handler before the window is let go.
    ASSERT_TRUE(test::WaitFor([&] { return !test::SignalPending(cli->pid()); }, 10000));
    // Read to the end: the pipe ends when the command line has gone.
    cli->CloseStdoutWriter();
    std::thread drain([out] {
      char buf[4096];
      pollfd p{out, POLLIN, 0};
      while (poll(&p, 1, 10000) > 0 && read(out, buf, sizeof buf) > 0) {
      }
    });
    EXPECT_EQ(cli->Wait(10000), 0) << cli->Stderr();
    drain.join();
    cli->CloseStdout();
    const test::Json r = ReadReport("after.json");
    EXPECT_EQ(r["result"].string, "upgraded");
    EXPECT_EQ(r["exit_code"].number, 0);
  }

  {
    SCOPED_TRACE("Ctrl+C at the same-version question");
    UseImage({.mmi = " SOCQV_1.4_XX_MRL_BUILD Jan 15 2024 12:34:56"});
    test::PtyPair terminal;
    ASSERT_TRUE(terminal.ok());
    auto sim = StartSim({});
    auto cli = StartCli({"--report", dir_ / "question.json"}, false, terminal.slave_path());
    ASSERT_TRUE(cli->WaitForOutput("[y/N]", 60000)) << cli->Stdout() << cli->Stderr();
    const auto signalled = std::chrono::steady_clock::now();
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(3000), 130) << cli->Stdout() << cli->Stderr();
    EXPECT_LT(MsSince(signalled), 3000);
    const test::Json r = ReadReport("question.json");
    EXPECT_EQ(r["result"].string, "interrupted");
    EXPECT_EQ(r["exit_code"].number, 130);
    sim->Terminate();
    sim->Wait(5000);
    EXPECT_NE(Report().find("\"frames\": {}"), std::string::npos) << Report();
  }

  {
    SCOPED_TRACE("--no at the same-version question");
    UseImage({.mmi = " SOCQV_1.4_XX_MRL_BUILD Jan 15 2024 12:34:56"});
    auto sim = StartSim({});
    auto cli = StartCli({"--no", "--report", dir_ / "declined.json"});
    EXPECT_EQ(cli->Wait(60000), 1) << cli->Stdout() << cli->Stderr();
    EXPECT_NE(cli->Stdout().find("(--no)"), std::string::npos) << cli->Stdout();
    const test::Json r = ReadReport("declined.json");
    EXPECT_EQ(r["result"].string, "declined");
    EXPECT_EQ(r["message"].string, "Declined: the handset already has this version.");
    EXPECT_EQ(r["exit_code"].number, 1);
    sim->Terminate();
    sim->Wait(5000);
    EXPECT_NE(Report().find("\"frames\": {}"), std::string::npos) << Report();
  }

  {
    SCOPED_TRACE("the stack check refuses");
    // The build date and its time as two C strings, as builds lay them out.
    UseImage({.mmi = std::string(" SOCQV_1.5_XX_MRL_BUILD Jan 15 2024\0" "12:34:56", 44)});
    auto sim = StartSim({"--stack", "QV_SAT_MRL_V9.9.9 Jan 15 2024 12:34:56"});
    auto cli = StartCli({"--report", dir_ / "stack.json"});
    EXPECT_EQ(cli->Wait(60000), 1) << cli->Stdout() << cli->Stderr();
    const std::string words = "The image's stack version is older than the handset's.";
    EXPECT_NE(cli->Stderr().find(words), std::string::npos) << cli->Stderr();
    EXPECT_EQ(cli->Stderr().find("Upgrade failed."), std::string::npos) << cli->Stderr();
    const test::Json r = ReadReport("stack.json");
    EXPECT_EQ(r["result"].string, "refused");
    EXPECT_EQ(r["message"].string, words);
    EXPECT_EQ(r["image"]["mmi"].string, " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56");
    sim->Terminate();
    sim->Wait(5000);
  }
}
// A stop while the handset finishes waits for its answer: it finished, so the run says
// upgraded. And a report never tells of another run: from the start it says "running"
// until the run's own end replaces it, so a run killed outright, or ended by a second
// Ctrl+C, leaves no earlier "upgraded" behind.
TEST_F(EndToEnd, AStopNeverMakesTheReportTellAnotherStory) {
  {
    SCOPED_TRACE("Ctrl+C while the handset finishes");
    auto sim = StartSim({"--finish-ms", "2000"});
    auto cli = StartCli({"--report", dir_ / "run.json"});
    ASSERT_TRUE(cli->WaitForOutput("100%", 120000)) << cli->Stdout();
    const auto signalled = std::chrono::steady_clock::now();
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(10000), 0) << cli->Stdout() << cli->Stderr();
    EXPECT_LT(MsSince(signalled), 10000);
    EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos) << cli->Stdout();
    EXPECT_EQ(cli->Stderr().find("download mode"), std::string::npos) << cli->Stderr();
    EXPECT_EQ(sim->Wait(10000), 0);
    EXPECT_NE(Report().find("\"flash_matches\": true"), std::string::npos) << Report();
    EXPECT_EQ(ReadReport("run.json")["result"].string, "upgraded");
  }
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "killed" : "two Ctrl+C");
    auto sim = StartSim({"--flash-ms", "200"});
    auto cli = StartCli({"--report", dir_ / "run.json"});
    ASSERT_TRUE(cli->WaitForOutput("%", 60000)) << cli->Stdout();
    if (kill) {
      cli->Signal(SIGKILL);
    } else {
      cli->Signal(SIGINT);
      cli->Signal(SIGINT);
    }
    cli->Wait(10000);
    const test::Json r = ReadReport("run.json");
    if (kill) {
      EXPECT_EQ(r["result"].string, "running");
      EXPECT_TRUE(r["exit_code"].is_null());
    } else {
      EXPECT_TRUE(r["result"].string == "running" || r["result"].string == "interrupted") << r["result"].string;
    }
    sim->Terminate();
    sim->Wait(5000);
  }
}

// --report: one JSON object whatever the outcome, read here as a program would.
TEST_F(EndToEnd, TheReportTellsWhatTheRunDid) {
  const std::string port = dir_ / "handset";

  // An upgrade: a newer MMI than the handset's, so the stack area goes.
  {
    auto sim = StartSim({});
    auto cli = StartCli({"--report", dir_ / "upgraded.json"});
    ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
    EXPECT_EQ(sim->Wait(10000), 0);
    const test::Json r = ReadReport("upgraded.json");
    EXPECT_EQ(r["result"].string, "upgraded");
    EXPECT_EQ(r["exit_code"].number, 0);
    EXPECT_EQ(r["message"].string, "Upgrade has been completed!");
    EXPECT_EQ(r["handset_kind"].string, "serial");
    EXPECT_EQ(r["port"].string, port);
    // The port's name was gone for a while at the handset's restart, as expected: no
    // port error decided anything.
    EXPECT_TRUE(r["port_error"].is_null()) << r["port_error"].string;
    EXPECT_EQ(r["baud"].number, 460800);
    EXPECT_EQ(r["handset"]["hardware"].string, "+HWVER: S8MAAZ01234 V2.1.0");
    EXPECT_EQ(r["handset"]["stack"].string, "QV_SAT_MRL_V1.2.3 Jan 15 2024 12:34:56");
    EXPECT_EQ(r["handset"]["mmi"].string, "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56");
    EXPECT_EQ(r["image"]["path"].string, dir_ / "fw.stf");
    EXPECT_EQ(r["image"]["bsp"].string, "S8MAAZ01234 V2.1.0");
    EXPECT_NE(r["image"]["stack"].string.find("QV_SOC_TYPE_MRL_NORMAL_V1.2.3"), std::string::npos);
    EXPECT_EQ(r["image"]["mmi"].string, " SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56");
    EXPECT_EQ(r["area"]["offset"].number, 131072);
    EXPECT_EQ(r["area"]["length"].number, 2 * 1048576 - 131072);
    EXPECT_FALSE(r["area"]["with_bootloader"].boolean);
    EXPECT_EQ(r["segments"]["total"].number, 30);
    EXPECT_EQ(r["segments"]["acknowledged"].number, 30);
    // Compressed segments, their headers, the setup and the finish.
    EXPECT_GT(r["bytes_on_wire"].number, 1000);
    EXPECT_EQ(r["retransmissions"].number, 0);
    EXPECT_EQ(r["started"].kind, test::Json::Kind::kString);
    EXPECT_LE(r["started"].string, r["ended"].string);
    EXPECT_GT(r["duration_s"].number, 0);
  }

  // A refusal: the image's MMI is older than the handset's.
  {
    UseImage({.mmi = " SOCQV_1.03_XX_MRL_BUILD Jan 15 2024 12:34:56"});
    auto sim = StartSim({"--mmi", "1.04_XX_MRL_Jan 15 2024 12:34:56"});
    auto cli = StartCli({"--report", dir_ / "refused.json"});
    EXPECT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
    sim->Terminate();
    sim->Wait(5000);
    const test::Json r = ReadReport("refused.json");
    EXPECT_EQ(r["result"].string, "refused");
    EXPECT_EQ(r["exit_code"].number, 1);
    EXPECT_EQ(r["message"].string, "The selected SW is lower version!");
    EXPECT_EQ(r["handset"]["mmi"].string, "+SYSVER: QV_MMI 1.04_XX_MRL_Jan 15 2024 12:34:56");
    EXPECT_EQ(r["image"]["mmi"].string, " SOCQV_1.03_XX_MRL_BUILD Jan 15 2024 12:34:56");
    EXPECT_TRUE(r["area"].is_null());
    EXPECT_EQ(r["bytes_on_wire"].number, 0);
  }

  // A mistyped image path, with a byte that is no UTF-8: said at once, before any
  // handset is looked for, and the report is still JSON that every parser reads.
  {
    const std::string missing = dir_ / "fw\xff.stf";
    auto cli = std::make_unique<test::Process>(
        std::vector<std::string>{QV_CLI_BIN, "--report", dir_ / "missing.json", missing},
        std::map<std::string, std::string>{{"QV_REGISTRY_FILE", dir_ / "registry.reg"}},
        dir_.path(), "missing");
    EXPECT_EQ(cli->Wait(10000), 1);
    EXPECT_EQ(cli->Stderr(), "The image file does not exist: " + missing + "\n");
    std::ifstream in(dir_ / "missing.json");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
    EXPECT_NE(text.find("fw\\ufffd.stf"), std::string::npos) << text;
    const test::Json r = ReadReport("missing.json");
    EXPECT_EQ(r["result"].string, "refused");
    EXPECT_EQ(r["exit_code"].number, 1);
  }

  // A usage error still leaves its report.
  auto usage = std::make_unique<test::Process>(
      std::vector<std::string>{QV_CLI_BIN, "--report", dir_ / "usage.json", "--baud", "fast"},
      std::map<std::string, std::string>{}, dir_.path(), "usage");
  EXPECT_EQ(usage->Wait(10000), 2);
  const test::Json r = ReadReport("usage.json");
  EXPECT_EQ(r["result"].string, "usage");
  EXPECT_EQ(r["exit_code"].number, 2);
}
}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A report that could not be written at the end is said before a byte goes to the
// handset, with status 2, as a log file that cannot be written is.
TEST_F(EndToEnd, AReportPathThatCannotBeWrittenIsSaidBeforeTheHandsetIsTouched) {
  auto sim = StartSim({});
  std::filesystem::create_directories(dir_ / "a-folder");
  for (const std::string& path : {dir_ / "missing/report.json", dir_ / "a-folder"}) {
    SCOPED_TRACE(path);
    auto cli = StartCli({"--report", path});
    EXPECT_EQ(cli->Wait(10000), 2);
    EXPECT_NE(cli->Stderr().find("qv-upgrader-cli: cannot write the report"), std::string::npos) << cli->Stderr();
    EXPECT_EQ(cli->Stdout().find("found"), std::string::npos) << cli->Stdout();
  }
  // The handset heard nothing: it still takes a whole upgrade.
  auto cli = StartCli({"--report", dir_ / "report-ok.json"});
  EXPECT_EQ(cli->Wait(60000), 0) << cli->Stderr();
  EXPECT_EQ(sim->Wait(10000), 0);
}

}  // namespace
}  // namespace qv
