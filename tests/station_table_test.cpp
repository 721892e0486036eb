// What a station shows: its table on a terminal and the summary it ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/station_table.h"
#include "platform/str_printf.h"

namespace qv::cli {
namespace {

// Builds a handset whose columns all follow from n: 25 gives port ttyUSB25, serial QV0025 and USB
// place 1-25, the text the table test looks for. The MMI string is the same for every row, and its
// 1.4 is what the table shows as the version.
HandsetView Row(int n, HandsetState state, const std::string& reason = {}) {
  HandsetView v;
  v.number = n;
  v.port = StrPrintf("ttyUSB%d", n);
  v.adapter_serial = StrPrintf("QV%04d", n);
  v.usb_path = StrPrintf("1-%d", n);
  v.state = state;
  v.reason = reason;
  v.result = state == HandsetState::kFailed ? "failed" : state == HandsetState::kRefused ? "refused" : "";
  // Sending and checking are the two states of a session still running; any other state given here
  // counts as ended.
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
    // Running is tested first, so 30, though divisible by 5, is sending, and the failures are 5,
    // 10, 15, 20 and 25. The line break in the reason must not split a row: it is expected on
    // screen as a space, giving two before "Turn".
    rows.push_back(running ? Row(n, HandsetState::kSending)
                   : n % 5 == 0 ? Row(n, HandsetState::kFailed, "Cable connection lost!\n Turn off and on modem and Retry again")
                                : Row(n, HandsetState::kUpgraded));
  }
  std::vector<Tone> tones;
  const auto lines = TableLines(rows, StationCounts{21, 0, 6, 0, 3}, {}, 80, 24, &tones);
  EXPECT_LE(lines.size(), 23u);  // the cursor's line stays below the table
  const std::string screen = [&] {
    std::string s;
    // Cutting each line at 79 characters leaves only what an 80-column screen shows, so text found
    // below is readable there and not lost past the edge.
    for (const auto& l : lines) s += l.substr(0, 79) + "\n";
    return s;
  }();
  // The space after each name matters: without it "ttyUSB2" would also match ttyUSB25, and a
  // missing row 2 would go unnoticed.
  for (const char* running : {"ttyUSB2 ", "ttyUSB17 ", "ttyUSB30 "}) {
    EXPECT_NE(screen.find(running), std::string::npos) << running << "\n" << screen;
  }
  // Each row says where on the hub its adapter is plugged in.
  EXPECT_NE(screen.find("ttyUSB25   QV0025     1-25    1.4    failed: Cable connection lost!  Turn off"),
            std::string::npos)
      << screen;
  ASSERT_EQ(tones.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The expected tone is read from the line's own text. The counts line stays plain: it has
    // "failed 6" without a colon, and its "upgraded" stands at the very start.
    const Tone expected = lines[i].find("failed:") != std::string::npos ? Tone::kFailed
                          : lines[i].find(" upgraded") != std::string::npos && !lines[i].starts_with("upgraded ")
                              ? Tone::kUpgraded
                              : Tone::kPlain;
    EXPECT_EQ(tones[i], expected) << lines[i];
  }
  EXPECT_EQ(screen.find("ttyUSB1 "), std::string::npos) << "the oldest handsets are folded\n" << screen;
  EXPECT_NE(screen.find("earlier handsets are in the counts below"), std::string::npos) << screen;
  // The fourth count, interrupted, is zero here and gets no place in the line.
  EXPECT_EQ(lines.back(), "upgraded 21 / refused 0 / failed 6 / running 3");
}

// A person at a terminal hears each end once and sees it in colour; NO_COLOR or output
// that is not a terminal gets neither.
TEST(StationTable, EachEndRingsOnceAndIsColouredOnlyOnAColourTerminal) {
  const std::vector<HandsetView> rows = {Row(1, HandsetState::kUpgraded), Row(2, HandsetState::kSending),
                                         Row(3, HandsetState::kFailed, "Cable connection lost!")};
  // Two bells are for rows 1 and 3, which have ended; row 2 is still sending. The temporary file
  // is no terminal, so the two flags alone decide.
  const struct {
    bool tty, colour;
    int bells;
    bool escapes;
  } cases[] = {{true, true, 2, true}, {true, false, 0, false}, {false, true, 0, false}};
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      StationTable table(out, c.tty, c.colour);
      // The second round repeats the same views, so a bell rung per call instead of per end would
      // give four.
      for (int round = 0; round < 2; ++round) {
        for (const HandsetView& v : rows) table.Changed(v, rows, StationCounts{1, 0, 1, 0, 1});
      }
    }
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;) text += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\a'), c.bells) << c.tty << c.colour;
    EXPECT_EQ(text.find("\x1b[32m") != std::string::npos, c.escapes) << c.tty << c.colour;
    EXPECT_EQ(text.find("\x1b[31m") != std::string::npos, c.escapes) << c.tty << c.colour;
  }
}

// Upgraded handsets share one line, while failed and interrupted ones get a line each. A bare
// "Interrupted." adds nothing to its heading and is dropped, as for row 4. Row 6, not taken, is in
// neither the counts nor the lines.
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
