// What a station shows: its table on a terminal and the summary it ends with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/station_table.h"
#include "platform/str_printf.h"

namespace qv::cli {
namespace {

HandsetView Row(int n, HandsetState state, const std::string& reason = {}) {
  HandsetView v;
  v.number = n;
  v.port = StrPrintf("ttyUSB%d", n);
  v.adapter_serial = StrPrintf("QV%04d", n);
  v.usb_path = StrPrintf("1-%d", n);
  v.state = state;
  v.reason = reason;
  v.result = state == HandsetState::kFailed ? "failed" : state == HandsetState::kRefused ? "refused" : "";
  v.ended_flag = state != HandsetState::kSending && state != HandsetState::kChecking;
  v.handset_mmi = "+SYSVER: QV_MMI 1.4_XX_MRL_Jan 15 2024 12:34:56";
  return v;
}

// A shift's 30th handset on an 80×24 terminal: the table keeps within the screen, every
// running handset is on it, and a failure's reason is readable at 80 columns.
TEST(StationTable, KeepsWithinAnEightyByTwentyFourTerminal) {
  std::vector<HandsetView> rows;
  for (int n = 1; n <= 30; ++n) {
    const bool running = n == 2 || n == 17 || n == 30;
    rows.push_back(running ? Row(n, HandsetState::kSending)
                   : n % 5 == 0 ? Row(n, HandsetState::kFailed, "Cable connection lost!\n Turn off and on modem and Retry again")
                                : Row(n, HandsetState::kUpgraded));
  }
  const auto lines = TableLines(rows, StationCounts{21, 0, 6, 0, 3}, {}, 80, 24);
  EXPECT_LE(lines.size(), 23u);  // the cursor's line stays below the table
  const std::string screen = [&] {
    std::string s;
    for (const auto& l : lines) s += l.substr(0, 79) + "\n";
    return s;
  }();
  for (const char* running : {"ttyUSB2 ", "ttyUSB17 ", "ttyUSB30 "}) {
    EXPECT_NE(screen.find(running), std::string::npos) << running << "\n" << screen;
  }
  EXPECT_NE(screen.find("ttyUSB25   QV0025     1.4    failed: Cable connection lost!  Turn off"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("ttyUSB1 "), std::string::npos) << "the oldest handsets are folded\n" << screen;
  EXPECT_NE(screen.find("earlier handsets are in the counts below"), std::string::npos) << screen;
  EXPECT_EQ(lines.back(), "upgraded 21 / refused 0 / failed 6 / running 3");
}

TEST(StationTable, TheSummarySaysEveryHandsetByItsAdapterAndTheDownloadModeOnlyWhereItWas) {
  std::vector<HandsetView> rows = {
      Row(1, HandsetState::kUpgraded),
      Row(2, HandsetState::kFailed, "Cable connection lost!"),
      Row(3, HandsetState::kInterrupted,
          "Interrupted. The handset may still be in its download mode: run the upgrade again."),
      Row(4, HandsetState::kInterrupted, "Interrupted."),
      Row(5, HandsetState::kUpgraded),
      Row(6, HandsetState::kNotTaken, "4 handsets already found"),
  };
  EXPECT_EQ(SummaryLines(rows, StationCounts{2, 0, 1, 2, 0}, true),
            (std::vector<std::string>{
                "Interrupted.",
                "Station ended: 2 upgraded, 0 refused, 1 failed, 2 interrupted",
                "  upgraded: QV0001 (USB 1-1), QV0005 (USB 1-5)",
                "  failed: QV0002 (USB 1-2): Cable connection lost!",
                "  interrupted: QV0003 (USB 1-3): Interrupted. The handset may still be in its "
                "download mode: run the upgrade again.",
                "  interrupted: QV0004 (USB 1-4)",
            }));
  EXPECT_EQ(StateText(rows[5], {}), "not taken: 4 handsets already found");
}

}  // namespace
}  // namespace qv::cli
