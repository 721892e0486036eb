// qv-upgrader-cli as a process against qv-modem-handset-sim, in real time: a line that
// carries every byte, images that stay where each upgrader put them, signals that end
// the run at once, and a handset that stops taking data in the middle of the flash.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "image/extraction_folder.h"
#include "modem/flash_transfer.h"
#include "modem/modem_port.h"
#include "modem/modem_procedure.h"
#include "modem_end_to_end.h"
#include "support/json.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST_F(ModemEndToEnd, AnswersHoldingXonAndXoffArriveWholeAndStopNothing) {
  // The bytes 0x11 and 0x13 in the boot stamp itself and in other answers around it.
  const std::string stamp = std::string("DW_VER\x13\x11", 8) + "05";
  test::WriteFile(image_, test::ModemImage(kImageSize, "QV_1.45_SATMR", "NV_0000001", stamp));
  struct Case {
    const char* name;
    std::vector<std::string> sim;
    bool at_mode;  // else already in its download mode, where OPEN learns no boot stamp
  } cases[] = {
      {"at-mode", {}, true},
      {"download-mode", {"--download-mode", "--description", "KELD_GLOBAL USB Modem"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The boot stamp's answer is read 5 ms after its question. A handset answers well
    // within that; the simulated one shares our processors and, on a loaded machine,
    // can miss it, which also erases the boot area. A stamp that does not arrive whole
    // misses it every time: a few tries tell the two apart.
    for (int attempt = 1;; ++attempt) {
      std::vector<std::string> sim_args = {"--control-bytes", "--boot-stamp", stamp};
      sim_args.insert(sim_args.end(), c.sim.begin(), c.sim.end());
      auto sim = StartSim(c.name, sim_args);
      auto cli = StartCli(c.name, {});
      // The erase begins: every read before it went out and was answered.
      ASSERT_TRUE(WaitForHeard(c.name, " E1 ", 1, 120000, *cli)) << cli->Stdout() << cli->Stderr();
      cli->Signal(SIGTERM);
      EXPECT_EQ(cli->Wait(10000), 143);
      sim->Terminate();
      sim->Wait(5000);
      EXPECT_GE(Count(c.name, " D2 64 0x200040"), 1u);
      EXPECT_EQ(cli->Stdout().find("Please, Confirm the data port setting"), std::string::npos);
      if (!c.at_mode) break;
      if (BootErased(*cli) && attempt < 3) {
        std::printf("[ %s ] the boot area was to be erased on try %d: once more\n", c.name, attempt);
        continue;
      }
      // The stamps were read whole, so they match: the boot area stays.
      EXPECT_FALSE(BootErased(*cli)) << cli->Stdout();
      for (const char* boot : {" E1 0 0x0", " E1 1 0x0", " E1 2 0x0"}) {
        EXPECT_EQ(Count(c.name, boot), 0u) << boot;
      }
      break;
    }
  }
}

// Off a terminal nobody can answer the start question: the run says it was taken as no
// and that --yes answers it, and nothing is erased.
TEST_F(ModemEndToEnd, WithoutATerminalTheStartQuestionIsANoThatSaysHowToAnswerIt) {
  answer_yes_ = false;
  auto sim = StartSim("ask", {});
  auto cli = StartCli("ask", {});
  EXPECT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
  EXPECT_NE(cli->Stderr().find("taken as no; --yes or --no gives the answer"), std::string::npos)
      << cli->Stderr();
  EXPECT_EQ(Count("ask", " E1 "), 0u);
  sim->Terminate();
  sim->Wait(5000);
}

// Also when the second runs in a PID namespace of its own (a container sharing the
// runtime folder), where the first one's process id means nothing.
TEST_F(ModemEndToEnd, TwoUpgradersWithArchivesKeepTheirOwnExtractions) {
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
  } cases[] = {{"", {}}, {"ns-", {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty()) {
      auto probe = std::make_unique<test::Process>(
          std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "/bin/true"},
          std::map<std::string, std::string>{}, dir_.path(), "unshare-probe");
      if (::geteuid() != 0 || probe->Wait(10000) != 0) {
        std::printf("[ skipped ] the PID-namespace case: /usr/bin/unshare --pid could not make a "
                    "namespace here (it needs root) %s\n",
                    probe->Stderr().c_str());
        continue;
      }
    }
    const std::string a = dir_ / (c.name + "a.stf"), b = dir_ / (c.name + "b.stf");
    const std::string sa = c.name + "a", sb = c.name + "b";
    test::WriteZip(a, {{"QV_a.bin", test::ModemImage(kImageSize)}});
    test::WriteZip(b, {{"QV_b.bin", test::ModemImage(kImageSize)}});
    auto sim_a = StartSim(sa, {}, "a.reg");
    // B's handset has newer software: B ends right after its OPEN.
    auto sim_b = StartSim(sb, {"--version", "QV_1.55_SATMR"}, "b.reg");
    cli_wrapper_.clear();
    auto cli_a = StartCli(sa, {}, a, "a.reg");
    // A has extracted its image (OPEN asks the handset's version afterwards) ...
    ASSERT_TRUE(WaitForHeard(sa, "AT+SYSVer", 1, 30000, *cli_a)) << cli_a->Stderr();
    // ... when B extracts its own and ends.
    cli_wrapper_ = c.wrapper;
    auto cli_b = StartCli(sb, {}, b, "b.reg");
    EXPECT_EQ(cli_b->Wait(60000), 1);
    EXPECT_NE(cli_b->Stderr().find("The selected SW is lower version!"), std::string::npos);
    // A's flash steps still find A's image.
    ASSERT_TRUE(WaitForHeard(sa, " E1 ", 1, 120000, *cli_a)) << cli_a->Stdout() << cli_a->Stderr();
    EXPECT_EQ(cli_a->Stdout().find("The file does not exist."), std::string::npos);
    cli_a->Signal(SIGTERM);
    EXPECT_EQ(cli_a->Wait(10000), 143);
    for (auto* sim : {sim_a.get(), sim_b.get()}) {
      sim->Terminate();
      sim->Wait(5000);
    }
    // Each removed its own folder when it ended.
    const std::string root = ExtractionRoot(dir_ / "run");
    ASSERT_TRUE(std::filesystem::is_directory(root));
    EXPECT_TRUE(std::filesystem::is_empty(root));
  }
}

TEST_F(ModemEndToEnd, ASignalEndsTheRunWithinThreeSecondsAndNothingMoreIsSent) {
  struct Case {
    const char* name;
    const char* heard;  // the signal comes when the handset has heard this
    int signo;
    int status;
    bool download_mode;  // the handset was switched into its download mode before
  } cases[] = {
      {"start-up-search", "AT AT+CEXT=1", SIGHUP, 129, false},
      {"before-the-question", "AT AT+SYSVer", SIGINT, 130, false},
      {"at-exchange", "AT AT+MMI=\"NV_VER_CHECK\"", SIGINT, 130, false},
      {"erase", " E1 ", SIGINT, 130, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handset is still erasing when the signal comes.
    auto sim = StartSim(c.name, {"--erase-ms", "3000"});
    auto cli = StartCli(c.name, {});
    ASSERT_TRUE(WaitForHeard(c.name, c.heard, 1, 120000, *cli)) << cli->Stdout() << cli->Stderr();
    const std::size_t heard = Events(c.name).size();
    const auto signalled = Clock::now();
    cli->Signal(c.signo);
    EXPECT_EQ(cli->Wait(10000), c.status) << cli->Stderr();
    const std::int64_t took = MsSince(signalled);
    EXPECT_LE(took, 3000);
    std::printf("[ %s ] ended %lld ms after the signal\n", c.name, static_cast<long long>(took));
    sim->Terminate();
    sim->Wait(5000);
    const auto events = Events(c.name);
    EXPECT_EQ(events.size(), heard) << events.back();
    const std::string err = cli->Stderr();
    EXPECT_NE(err.find("Interrupted."), std::string::npos) << err;
    EXPECT_EQ(err.find(kStoppedInDownloadMode) != std::string::npos, c.download_mode) << err;
    EXPECT_EQ(Count(c.name, "USB_DOWNLOAD") != 0, c.download_mode);
    EXPECT_EQ(Count(c.name, " D1 "), 0u);
  }
}

// Once the erase has begun the upgrade goes on with the image it read before it, whatever
// happens to the file: removed while the handset erases, it is written whole all the same.
// (That a handset which does not take the end of transfer is not upgraded is shown on
// the in-memory port: a pseudo-terminal takes 64 KiB ahead of its reader, end included.)
TEST_F(ModemEndToEnd, TheImageReadBeforeTheEraseIsWrittenWhateverHappensToTheFile) {
  auto sim = StartSim("gone", {});
  auto cli = StartCli("gone", {"--report", dir_ / "gone.json"});
  ASSERT_TRUE(WaitForHeard("gone", " E1 ", 1, 150000, *cli)) << cli->Stdout() << cli->Stderr();
  std::filesystem::remove(image_);
  EXPECT_EQ(cli->Wait(180000), 0) << cli->Stdout() << cli->Stderr() << Log("gone");
  // A pseudo-terminal holds what the handset has not read yet: it still comes.
  EXPECT_TRUE(WaitForHeard("gone", " C1 ", 1, 30000, *sim));
  sim->Terminate();
  sim->Wait(5000);
  // The image's blocks after the boot area, the last one short; when the boot stamp's
  // answer came late (see above) the boot area first, then the whole image.
  const std::size_t blocks =
      BootErased(*cli) ? kBootAreaSize / kFlashBlock + (kImageSize + kFlashBlock - 1) / kFlashBlock
                       : (kImageSize - kBootAreaSize + kFlashBlock - 1) / kFlashBlock;
  EXPECT_EQ(Count("gone", " D1 "), blocks);
  std::ifstream in(dir_ / "gone.json");
  const auto report = test::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["result"].string, "upgraded");
}

TEST_F(ModemEndToEnd, AHandsetThatStopsReadingEndsTheWriteWithinItsBound) {
  const test::Bytes image = test::ModemImage(2 << 20);
  test::WriteFile(image_, image);
  auto sim = StartSim("stall", {"--stop-reading-after", "20"});
  auto cli = StartCli("stall", {});
  ASSERT_TRUE(WaitForHeard("stall", " D1 ", 1, 150000, *cli)) << cli->Stdout() << cli->Stderr();
  const auto writing = Clock::now();
  ASSERT_TRUE(WaitForHeard("stall", " D1 ", 20, 60000, *cli)) << cli->Stderr();
  const auto stalled = Clock::now();
  EXPECT_EQ(cli->Wait(120000), 1) << cli->Stdout() << cli->Stderr();
  const std::int64_t step = MsSince(writing), after_stall = MsSince(stalled);
  std::printf("write step %lld ms, of which %lld ms after the handset stopped reading\n",
              static_cast<long long>(step), static_cast<long long>(after_stall));
  // Within the step's bound, and far within: three writes waited out in a row.
  const std::uint32_t blocks = (image.size() - kBootAreaSize) / kFlashBlock;
  EXPECT_LE(step, WriteStepBoundMs(64 + blocks * (16ull + kFlashBlock) + 16));
  EXPECT_LE(after_stall, 3 * ModemWriteTotalMs(16 + kFlashBlock) + 10000);
  sim->Terminate();
  sim->Wait(5000);
  EXPECT_LE(Count("stall", " D1 "), 21u);  // the twentieth and what its read held
  EXPECT_EQ(Count("stall", " C1 "), 0u);
  EXPECT_EQ(cli->Stdout().find("Upgrade completed"), std::string::npos);
}

}  // namespace
}  // namespace qv
