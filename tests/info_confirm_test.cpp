// Reading a handset's versions without writing to it, and reading them again after an
// upgrade to confirm that it took: the command line and the station as processes
// against the simulated handset on a pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "end_to_end_fixture.h"
#include "station/worker_driver.h"
#include "support/image_builder.h"
#include "support/json.h"
#include "support/process.h"

namespace qv {
namespace {

using test::EndToEnd;

// A station's run log, one line a handset: its adapter's serial number, its result and
// whether it was confirmed.
std::map<std::string, std::string> RunLogOf(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto json = test::ParseJson(line);
    EXPECT_TRUE(json) << line;
    if (!json) continue;
    const test::Json& r = *json;
    out[r["adapter"]["serial"].string] =
        r["result"].string + (r.has("confirmed") ? std::string(", confirmed: ") + (r["confirmed"].boolean ? "true" : "false")
                                                  : std::string());
  }
  return out;
}

// Each outcome of the version policy, said without a frame sent: the log never shows
// the download command, and the handset's texts and the verdict reach the report.
TEST_F(EndToEnd, InfoSaysWhatAnUpgradeWouldDoAndSendsNothing) {
  struct Case {
    test::ImageTexts image;
    std::vector<std::string> sim;
    std::vector<std::string> cli;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, "would upgrade: stack only"},
      {{.bsp = "S8MAAZ01234 V3.0.0"},
       {},
       {"--port", dir_ / "handset"},
       "would upgrade: the whole image, boot loader included"},
      {{.mmi = " SOCQV_1.03_XX_MRL_BUILD Jan 15 2024 12:34:56"},
       {"--mmi", "1.04_XX_MRL_Jan 15 2024 12:34:56"},
       {},
       "would refuse: The selected SW is lower version!"},
      {{}, {"--mmi", "1.5_XX_MRL_Jan 15 2024 12:34:56"}, {}, "would ask: same version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    UseImage(c.image);
    auto sim = StartSim(c.sim);
    std::vector<std::string> args = {"--info", "--report", dir_ / "info.json"};
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    auto cli = StartCli(args);
    ASSERT_EQ(cli->Wait(60000), 0) << cli->Stdout() << cli->Stderr();
    const std::string out = cli->Stdout();
    EXPECT_NE(out.find("  MMI:      +SYSVER: QV_MMI "), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + c.verdict + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Upgrade"), std::string::npos) << out;
    EXPECT_EQ(cli->Stderr().find("taken as no"), std::string::npos) << "nothing is asked";
    EXPECT_EQ(Log().find("USB_DOWNLOAD"), std::string::npos) << "the download command went out";
    const test::Json report = ReadReport("info.json");
    EXPECT_EQ(report["result"].string, "info");
    EXPECT_EQ(report["exit_code"].number, 0);
    EXPECT_EQ(report["verdict"].string, c.verdict);
    EXPECT_EQ(report["handset"]["hardware"].string, "+HWVER: S8MAAZ01234 V2.1.0");
    EXPECT_TRUE(report["area"].is_null());
    sim->Terminate();
    sim->Wait(5000);
  }
}

// Without an image only the versions are read; with no handset the run says so.
TEST_F(EndToEnd, InfoWithoutAnImageReadsTheVersionsOnly) {
  {
    auto cli = test::Process({QV_CLI_BIN, "--info"},
                             {{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                              {"XDG_CONFIG_HOME", dir_ / "config"}},
                             dir_.path(), "nobody");
    EXPECT_EQ(cli.Wait(60000), 1) << cli.Stdout() << cli.Stderr();
    EXPECT_NE(cli.Stderr().find("not connected"), std::string::npos) << cli.Stderr();
  }
  auto sim = StartSim({"--emergency"});
  auto cli = test::Process({QV_CLI_BIN, "--info", "--report", dir_ / "info.json"},
                           {{"QV_REGISTRY_FILE", dir_ / "registry.reg"},
                            {"XDG_CONFIG_HOME", dir_ / "config"}},
                           dir_.path(), "info");
  ASSERT_EQ(cli.Wait(60000), 0) << cli.Stdout() << cli.Stderr();
  EXPECT_NE(cli.Stdout().find("MMI none (emergency mode)"), std::string::npos) << cli.Stdout();
  EXPECT_EQ(cli.Stdout().find("would "), std::string::npos) << cli.Stdout();
  const test::Json report = ReadReport("info.json");
  EXPECT_EQ(report["result"].string, "info");
  EXPECT_EQ(report["handset"]["stack"].string, "EMERGENCY");
  EXPECT_FALSE(report.has("verdict"));
}

// A handset that comes back from its restart running the image is confirmed; one that
// comes back running its old firmware is not, and the run fails although the handset
// took every frame.
TEST_F(EndToEnd, ConfirmReadsTheVersionsAgainAfterTheRestart) {
  {
    auto sim = StartSim({"--runs-received-image"}, "handset", false);
    auto cli = StartCli({"--confirm", "--report", dir_ / "ok.json"});
    ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
    const std::string out = cli->Stdout();
    const std::size_t done = out.find("Upgrade has been completed!");
    const std::size_t confirmed =
        out.find("confirmed: the handset now runs MMI 1.5 built Jan 15 2024 12:34:56, stack 1.2.3");
    ASSERT_NE(done, std::string::npos) << out;
    ASSERT_NE(confirmed, std::string::npos) << out;
    EXPECT_LT(done, confirmed) << "the upgrade's own end is said first\n" << out;
    EXPECT_EQ(cli->Stderr().find("no such port"), std::string::npos)
        << "the restart's gap is no error\n" << cli->Stderr();
    const test::Json report = ReadReport("ok.json");
    EXPECT_EQ(report["result"].string, "upgraded");
    EXPECT_EQ(report["exit_code"].number, 0);
    EXPECT_TRUE(report["confirmed"].boolean);
    EXPECT_EQ(report["handset_after"]["mmi"].string, "+SYSVER: QV_MMI 1.5_XX_MRL_Jan 15 2024 12:34:56");
    EXPECT_EQ(report["handset_after"]["port"].string, dir_ / "handset");
    EXPECT_EQ(report["handset"]["mmi"].string, "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56");
    EXPECT_EQ(report["segments"]["acknowledged"].number, report["segments"]["total"].number);
    sim->Terminate();
    sim->Wait(5000);
  }
  auto sim = StartSim({}, "handset", false);
  auto cli = StartCli({"--confirm", "--report", dir_ / "not.json"});
  ASSERT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stdout().find("Upgrade has been completed!"), std::string::npos) << cli->Stdout();
  EXPECT_NE(cli->Stderr().find("not confirmed: the handset runs MMI 1.4 built Jan 15 2024 12:34:56, "
                               "stack 1.2.3, not the image's MMI 1.5 built Jan 15 2024 12:34:56, "
                               "stack 1.2.3"),
            std::string::npos)
      << cli->Stderr();
  const test::Json report = ReadReport("not.json");
  EXPECT_EQ(report["result"].string, "not confirmed");
  EXPECT_EQ(report["exit_code"].number, 1);
  EXPECT_FALSE(report["confirmed"].boolean);
  EXPECT_EQ(report["handset_after"]["mmi"].string, "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56");
}

// The station reads each handset it sees, or confirms each it upgraded, with the same
// words as the command line; an upgrade that does not confirm counts as a failure.
TEST_F(EndToEnd, AStationReadsOrConfirmsEveryHandset) {
  auto a = StartSim({"--runs-received-image"}, "a", false);
  auto b = StartSim({}, "b", false);
  Plug({"a", "b"});
  {
    auto station = StartStation({"--info", "--handsets", "2"}, "info");
    ASSERT_EQ(station->Wait(60000), 0) << station->Stdout() << station->Stderr();
    const std::string out = station->Stdout();
    EXPECT_NE(out.find("Station ended: 0 upgraded, 0 refused, 0 failed, 0 interrupted, 2 read"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SIMA: read: MMI 1.4 built Jan 15 2024 12:34:56, stack 1.2.3; would upgrade: "
                       "stack only"),
              std::string::npos)
        << out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "info-reports")) {
      const test::Json r = ReadReport("info-reports/" + e.path().filename().string());
      EXPECT_EQ(r["result"].string, "info");
      EXPECT_EQ(r["verdict"].string, "would upgrade: stack only");
      EXPECT_EQ(r["exit_code"].number, 0);
    }
  }
  auto station = StartStation({"--confirm", "--handsets", "2", "--run-log", dir_ / "run.log"});
  ASSERT_EQ(station->Wait(120000), 1) << station->Stdout() << station->Stderr();
  const std::string out = station->Stdout();
  EXPECT_NE(out.find("Station ended: 1 upgraded, 0 refused, 1 failed, 0 interrupted\n"
                     "  upgraded: SIMA\n"
                     "  not confirmed: SIMB: the handset runs MMI 1.4"),
            std::string::npos)
      << out;
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u) << out;
  EXPECT_TRUE(reports.at("SIMA")["confirmed"].boolean);
  EXPECT_EQ(reports.at("SIMA")["message"].string,
            "confirmed: the handset now runs MMI 1.5 built Jan 15 2024 12:34:56, stack 1.2.3");
  EXPECT_EQ(reports.at("SIMA")["handset_after"]["mmi"].string,
            "+SYSVER: QV_MMI 1.5_XX_MRL_Jan 15 2024 12:34:56");
  // One account of it everywhere: the report, the run log's line, the row and the summary.
  EXPECT_EQ(reports.at("SIMB")["result"].string, "not confirmed");
  EXPECT_EQ(reports.at("SIMB")["exit_code"].number, 1);
  EXPECT_FALSE(reports.at("SIMB")["confirmed"].boolean);
  // The upgrade's own session is the report's: the area it sent.
  EXPECT_FALSE(reports.at("SIMB")["area"].is_null());
  EXPECT_EQ(RunLogOf(dir_ / "run.log"), (std::map<std::string, std::string>{{"SIMA", "upgraded, confirmed: true"},
                                                          {"SIMB", "not confirmed, confirmed: false"}}));

  // Ctrl+C while a handset is being confirmed: interrupted everywhere, with why.
  a->Terminate();
  a->Wait(5000);
  b->Terminate();
  b->Wait(5000);
  std::filesystem::remove_all(dir_ / "reports");
  std::filesystem::remove(dir_ / "run.log");
  auto slow = StartSim({"--runs-received-image", "--reset-ms", "4000"}, "a", false);
  Plug({"a"});
  auto cut = StartStation({"--confirm", "--handsets", "1", "--run-log", dir_ / "run.log"});
  ASSERT_TRUE(cut->WaitForOutput("confirming", 120000)) << cut->Stdout() << cut->Stderr();
  cut->Signal(SIGINT);
  EXPECT_EQ(cut->Wait(20000), 130) << cut->Stdout();
  EXPECT_NE(cut->Stdout().find("  interrupted: SIMA: " + std::string(kConfirmInterrupted)), std::string::npos)
      << cut->Stdout();
  const auto cut_reports = Reports();
  ASSERT_EQ(cut_reports.size(), 1u);
  EXPECT_EQ(cut_reports.at("SIMA")["result"].string, "interrupted");
  EXPECT_EQ(cut_reports.at("SIMA")["message"].string, kConfirmInterrupted);
  EXPECT_FALSE(cut_reports.at("SIMA")["confirmed"].boolean);
  EXPECT_EQ(RunLogOf(dir_ / "run.log"), (std::map<std::string, std::string>{{"SIMA", "interrupted, confirmed: false"}}));
}

// The look after an upgrade reads the handset it upgraded and no other: a handset that
// runs the image on another cable, or another board put on the same cable, confirms
// nothing. Until the look is over no other upgrader may take that handset.
TEST_F(EndToEnd, ConfirmReadsOnlyTheHandsetItUpgradedAndHoldsItMeanwhile) {
  Plug({"a"});
  auto a = StartSim({}, "a");  // ends once it has finished: the cable's handset goes
  auto cli = StartCli({"--confirm", "--report", dir_ / "confirm.json"});
  ASSERT_TRUE(cli->WaitForOutput("Upgrade has been completed!", 120000)) << cli->Stdout() << cli->Stderr();
  EXPECT_EQ(a->Wait(10000), 0);

  // A second upgrader on the same cable, meanwhile, is turned away.
  auto second = test::Process({QV_CLI_BIN, "--port", dir_ / "a", "--yes", dir_ / "fw.stf"},
                              {{"QV_REGISTRY_FILE", dir_ / "registry.reg"}, {"XDG_CONFIG_HOME", dir_ / "config"}},
                              dir_.path(), "second");
  EXPECT_EQ(second.Wait(30000), 1);
  EXPECT_NE(second.Stderr().find("is in use by another upgrader (process " + std::to_string(cli->pid()) + ")"),
            std::string::npos)
      << second.Stderr();

  // Another board on the cable, and a second cable, both running the image's versions.
  const std::vector<std::string> runs_image = {"--mmi", "1.5_XX_MRL_Jan 15 2024 12:34:56"};
  std::vector<std::string> other_board = runs_image;
  other_board.insert(other_board.end(), {"--hwver", "S8MAAZ09999 V2.1.0"});
  auto c = StartSim(other_board, "a", false);
  auto b = StartSim(runs_image, "b", false);
  Plug({"a", "b"});
  EXPECT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stderr().find("not confirmed: the handset on " + dir_ / "a" +
                               " is another one (hardware S8MAAZ09999, the upgraded one's S8MAAZ01234)"),
            std::string::npos)
      << cli->Stderr();
  const test::Json report = ReadReport("confirm.json");
  EXPECT_EQ(report["result"].string, "not confirmed");
  EXPECT_FALSE(report["confirmed"].boolean);
  EXPECT_EQ(report["handset_after"]["port"].string, dir_ / "a");
  EXPECT_EQ(report["handset_after"]["hardware"].string, "+HWVER: S8MAAZ09999 V2.1.0");
  for (auto* sim : {&b, &c}) {
    (*sim)->Terminate();
    (*sim)->Wait(5000);
  }
  std::ifstream heard(dir_ / "b.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(heard), {}).find("\"commands\": 0\n"), std::string::npos)
      << "the handset on the other cable was talked to";
}

// With a port chosen by hand the look stays on that port, under the name it has after
// the restart.
TEST_F(EndToEnd, ConfirmOnAPortChosenByHandFollowsItsRestart) {
  for (const bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "back under another name" : "back under its name");
    test::WriteSimulatorRegistry(dir_ / "registry.reg", dir_ / "handset");
    std::vector<std::string> options = {"--runs-received-image"};
    if (rename) options.push_back("--rename-at-reset");
    auto sim = StartSim(options, "handset", false);
    auto cli = StartCli({"--port", dir_ / "handset", "--confirm", "--report", dir_ / "port.json"});
    ASSERT_EQ(cli->Wait(120000), 0) << cli->Stdout() << cli->Stderr();
    const test::Json r = ReadReport("port.json");
    EXPECT_EQ(r["result"].string, "upgraded");
    EXPECT_TRUE(r["confirmed"].boolean);
    EXPECT_EQ(r["handset_after"]["port"].string, dir_ / (rename ? "handset-2" : "handset"));
    EXPECT_EQ(cli->Stdout().find(" baud\n", cli->Stdout().find("confirming")), std::string::npos)
        << "the look names no port of its own\n" << cli->Stdout();
    sim->Terminate();
    sim->Wait(5000);
  }
}

// The look compares the handset with the versions of the bytes it was sent, whatever
// happens to the file afterwards; a second handset on the bench changes nothing.
TEST_F(EndToEnd, ConfirmComparesWithTheImageThatWasSent) {
  struct Case {
    std::string what;
    bool runs_received;   // the handset restarts into what it received
    bool replace;         // the file becomes an image of the handset's old versions; else it goes
    int status;
    std::string words;
  };
  const Case cases[] = {
      {"an old handset, the file replaced by its own versions", false, true, 1,
       "not confirmed: the handset runs MMI 1.4 built Jan 15 2024 12:34:56, stack 1.2.3, not the "
       "image's MMI 1.5 built Jan 15 2024 12:34:56, stack 1.2.3"},
      {"a good handset, the file deleted, a second one on the bench", true, false, 0,
       "confirmed: the handset now runs MMI 1.5 built Jan 15 2024 12:34:56, stack 1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseImage({});
    Plug({"a"});
    auto a = StartSim(c.runs_received ? std::vector<std::string>{"--runs-received-image"} : std::vector<std::string>{},
                      "a", false);
    auto cli = StartCli({"--confirm"});
    ASSERT_TRUE(cli->WaitForOutput("Upgrade has been completed!", 120000)) << cli->Stdout() << cli->Stderr();
    std::unique_ptr<test::Process> b;
    if (c.replace) {
      UseImage({.mmi = " SOCQV_1.4_XX_MRL_BUILD Jan 15 2024 12:34:56"});
    } else {
      b = StartSim({"--mmi", "1.5_XX_MRL_Jan 15 2024 12:34:56"}, "b", false);  // reads the file first
      std::filesystem::remove(dir_ / "fw.stf");
      Plug({"a", "b"});
    }
    EXPECT_EQ(cli->Wait(120000), c.status) << cli->Stdout() << cli->Stderr();
    EXPECT_NE((c.status == 0 ? cli->Stdout() : cli->Stderr()).find(c.words), std::string::npos)
        << cli->Stdout() << cli->Stderr();
    for (auto* sim : {&a, &b}) {
      if (*sim == nullptr) continue;
      (*sim)->Terminate();
      (*sim)->Wait(5000);
    }
  }
}

}  // namespace
}  // namespace qv
