/*
 * Feeds tables of version texts to the parsers for BSP, stack and MMI versions, and checks the
 * return value, the record left behind and, where a parser takes a log, the lines written. The
 * return value and the record's valid flag are checked separately because they can differ: a parse
 * may fail and leave valid set, or succeed with it clear. Each row gets a fresh record, while a
 * log is shared between rows, so only the lines added since the row began are looked at.
 */
#include "image/version_parsers.h"

#include <gtest/gtest.h>

#include "support/recording_log.h"

namespace qv {
namespace {

// The text is read by position. In "S8MAAZ01234 V2.1.0" S is the kind, 8 the generation, M the
// boot type, A the variant and AZ01234 the seven hardware characters, followed by the version.
// Missing numbers count as 0, so V1 is 1.0.0. The boot type is logged before the later fields are
// judged, which is why a row that fails at its variant still expects a boot line.
TEST(ParserTest, BspTexts) {
  test::RecordingLog log;
  struct Case {
    std::string text;
    bool result;
    bool valid;  // starting from a valid record, to see what a parse leaves
    // In rows that fail, these columns are not compared; valid and the log are.
    int boot_type;
    std::uint32_t major, minor, patch;
    std::string boot_log;
  } cases[] = {
      {"S8MAAZ01234 V2.1.0", true, true, 'M', 2, 1, 0, "@@ZBinary boot = MRL"},
      {"S80AAAAAAAA V3.0.7", true, true, '0', 3, 0, 7, "@@ZBinary boot = FC"},
      {"S8PBAAAAAAA V1", true, true, 'P', 1, 0, 0, "@@ZBinary boot = CBX"},
      {"S8cAAAAAAAA V1", true, true, 'c', 1, 0, 0, "@@ZBinary boot = FA"},
      {"S8xAAAAAAAA V1", true, true, 'x', 1, 0, 0, "@@ZBinary boot = FB"},
      // An unknown boot type is logged as FAIL, and yet the record ends valid.
      {"S8#AAAAAAAA V1.2.3", true, true, 0, 1, 2, 3, "@@ZBinary boot = FAIL"},
      // Generations 1 to 7 end the parse without touching valid.
      {"S7MAAAAAAAA V1.2.3", false, true, 0, 0, 0, 0, ""},
      {"T8MAAAAAAAA V1.2.3", false, true, 0, 0, 0, 0, ""},
      {"S9MAAAAAAAA V1.2.3", false, false, 0, 0, 0, 0, ""},
      {"X8MAAAAAAAA V1.2.3", false, false, 0, 0, 0, 0, ""},
      {"S8MCAAAAAAA V1.2.3", false, false, 'M', 0, 0, 0, "@@ZBinary boot = MRL"},
      // Hardware characters: 'A' and 'Z' pass, 'M' (between 'B' and 'Y') does not.
      {"S8MAMAAAAAA V1.2.3", false, false, 'M', 0, 0, 0, "@@ZBinary boot = MRL"},
      {"S8MAAAAAAZZ V1.2.3", true, true, 'M', 1, 2, 3, "@@ZBinary boot = MRL"},
      {"S8MAAAAAAA\xC8 V1.2.3", true, true, 'M', 1, 2, 3, "@@ZBinary boot = MRL"},
      // A fourth number stops at the third '.' and leaves valid as it was.
      {"S8MAAAAAAAA V1.2.3.4", false, true, 'M', 1, 2, 3, "@@ZBinary boot = MRL"},
      {"S8MAAAAAAAA 1.2.3", false, false, 'M', 0, 0, 0, "@@ZBinary boot = MRL"},
      {"S8MA", false, false, 'M', 0, 0, 0, "@@ZBinary boot = MRL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bsp_version_s r;
    r.valid = true;
    const std::size_t before = log.Size();
    EXPECT_EQ(parse_bsp_ver(c.text, r, log), c.result);
    EXPECT_EQ(r.valid, c.valid);
    if (c.result) {
      EXPECT_EQ(r.boot_type, c.boot_type);
      EXPECT_EQ(r.major, c.major);
      EXPECT_EQ(r.minor, c.minor);
      EXPECT_EQ(r.patch, c.patch);
    }
    const auto logs = log.Texts(before);
    if (c.boot_log.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_FALSE(logs.empty());
      // Only the first line is compared, since a parse can log more than its boot line.
      EXPECT_EQ(logs[0], c.boot_log + "\n");
    }
  }
}

TEST(ParserTest, BspFieldsAndStrayVersionCharacters) {
  test::RecordingLog log;
  bsp_version_s r;
  // The stray x does not fail the parse: 12 and 3 are kept and true is returned, but a failure
  // line is logged all the same.
  EXPECT_TRUE(parse_bsp_ver("S8MBAZ0123a V12.3x", r, log));
  EXPECT_EQ(r.kind, 'S');
  EXPECT_EQ(r.generation, '8');
  EXPECT_EQ(r.variant, 'B');
  // These are character codes, not digit values: '0' is stored as 48.
  EXPECT_EQ(r.hw, (std::array<int, 7>{'A', 'Z', '0', '1', '2', '3', 'a'}));
  EXPECT_EQ(r.major, 12u);
  EXPECT_EQ(r.minor, 3u);
  EXPECT_EQ(r.text, "S8MBAZ0123a V12.3x");
  EXPECT_TRUE(log.Logged("in parse_bsp_ver, fail parse S8MBAZ0123a V12.3x"));
}

TEST(ParserTest, HandsetBspStopsAtTheLineEndAndLogsItsOwnLines) {
  test::RecordingLog log;
  bsp_version_s r;
  bool generation_8 = false;
  EXPECT_TRUE(parse_target_bsp_ver("S8MAAAAAAAA V4.5.6\r\n", r, log, &generation_8));
  EXPECT_TRUE(generation_8);
  EXPECT_EQ(r.major, 4u);
  EXPECT_EQ(r.patch, 6u);
  EXPECT_TRUE(log.Logged("@@Target boot = MRL"));
  // The line end closes the version, so CR LF is not reported as a stray character the way the x
  // above is.
  EXPECT_FALSE(log.Logged("in parse_bsp_ver 2, fail parse S8MAAAAAAAA V4.5.6\r\n"));

  generation_8 = false;
  EXPECT_FALSE(parse_target_bsp_ver("S5MAAAAAAAA V4.5.6", r, log, &generation_8));
  EXPECT_FALSE(generation_8);
}

TEST(ParserTest, ImageStackTexts) {
  test::RecordingLog log;
  struct Case {
    std::string text;
    bool result;
    // The operator is read before the NORMAL mark and the numbers, so a row that fails at those
    // keeps it: 2 for MRL, 1 for CBX. An unknown name leaves 0.
    int op;
    std::uint32_t major, minor, patch;
    std::string log;
  } cases[] = {
      {"QV_SOC_TYPE_MRL_NORMAL_V1.2.3 build", true, 2, 1, 2, 3, ""},
      {"QV_SOC_TYPE_CBX_NORMAL_xx_V10.20", true, 1, 10, 20, 0, ""},
      {"QV_SOC_TYPE_XYZ_NORMAL_V1.2.3", false, 0, 0, 0, 0, "parse_binary_stack_version fail 2"},
      {"QV_SOC_TYPE_MRL_DEBUG__V1.2.3", false, 2, 0, 0, 0, "parse_binary_stack_version fail 4"},
      {"QV_SOC_TYPE_MRL_NORMAL", false, 2, 0, 0, 0, "parse_binary_stack_version fail 5"},
      {"EMERENCY", false, 0, 0, 0, 0, "parse_binary_stack_version fail 1"},
      {"QV_SOC_TYPE_MRL_NORMAL_V1.2.3.4", false, 2, 1, 2, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    stack_version_s r;
    const std::size_t before = log.Size();
    EXPECT_EQ(parse_binary_stack_version(c.text, r, log), c.result);
    EXPECT_EQ(r.valid, c.result);
    EXPECT_EQ(r.operator_, c.op);
    if (c.result) {
      EXPECT_EQ(r.major, c.major);
      EXPECT_EQ(r.minor, c.minor);
      EXPECT_EQ(r.patch, c.patch);
      EXPECT_EQ(r.normal, 1);
    }
    const auto logs = log.Texts(before);
    // A fourth number fails the parse without a line in the log, unlike the other failures in the
    // table.
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], c.log + "\n");
    }
  }
}

TEST(HandsetStackVersion, RepliesAndBuildDates) {
  struct Case {
    std::string reply;
    bool result, valid, emergency, date_valid;
    std::uint32_t major, minor, patch;
    int month, day, year, hour, minute, second;
  } cases[] = {
      {"QV_SAT_MRL_V1.2.3 Jan 15 2024 12:34:56", true, true, false, true, 1, 2, 3, 1, 15, 2024,
       12, 34, 56},
      {"QV_SAT_V2.0 Dec 5 2023 01:02:03", true, true, false, true, 2, 0, 0, 12, 5, 2023, 1, 2, 3},
      // Both "Dec" and "Jan": the month table's order decides, not the text's.
      {"QV_SAT_V2.0 Dec Jan 7 2024 01:02:03", true, true, false, true, 2, 0, 0, 1, 7, 2024, 1, 2,
       3},
      {"EMERGENCY", true, true, true, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"EMERGENCxyz", true, true, true, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"+GMR: unknown", false, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"QV_SAT_NOVERSION", false, true, false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"QV_SAT_V1.2.3.4 Jan 15 2024 12:34:56", false, true, false, false, 1, 2, 3, 0, 0, 0, 0, 0,
       0},
      {"QV_SAT_V1 Jan 32 2024 12:34:56", true, true, false, false, 1, 0, 0, 1, 32, 2024, 12, 34,
       56},
      {"QV_SAT_V1 Jan 15 2024 24:00:00", true, true, false, false, 1, 0, 0, 1, 15, 2024, 24, 0, 0},
      {"QV_SAT_V1 Jan 15 1000 12:00:00", true, true, false, false, 1, 0, 0, 1, 15, 1000, 12, 0, 0},
      {"QV_SAT_V1 Jan 15 2024 1200", true, true, false, false, 1, 0, 0, 1, 15, 2024, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    stack_version_s r;
    EXPECT_EQ(parse_target_stack_version(c.reply, r), c.result);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.emergency, c.emergency);
    EXPECT_EQ(r.date_valid, c.date_valid);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.patch, c.patch);
    // Month and day both 0 mean that the row expects no date; its date fields are then not
    // compared.
    if (c.month != 0 || c.day != 0) {
      EXPECT_EQ(r.month, c.month);
      if (c.year != 0) {
        EXPECT_EQ(r.day, c.day);
        EXPECT_EQ(r.year, c.year);
        EXPECT_EQ(r.hour, c.hour);
        EXPECT_EQ(r.minute, c.minute);
        EXPECT_EQ(r.second, c.second);
      }
    }
  }
  stack_version_s emergency;
  parse_target_stack_version("EMERGENCY", emergency);
  EXPECT_EQ(emergency.text, "Emergency mode, S/W version unknown");
}

TEST(MmiVersion, ImageAndHandsetTexts) {
  struct Case {
    std::string text;
    // 0 is an image's text and 1 a handset's. 2 is neither: a text that parses under 0 is refused
    // and fills none of the checked fields.
    int side;
    bool result, valid, date_valid;
    // The codes differ from the stack parser's: CBX is 0 here and 1 there, while MRL is 2 in both.
    // A 0 can thus also mean that no operator was read.
    int op;
    // Each number is read whole, so 2.10 has minor 10. A third number, as in 1.5.1, fails the
    // parse but leaves 1 and 5 in the record.
    std::uint32_t major, minor;
    int month, day, year, hour, minute, second;
  } cases[] = {
      {" SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56", 0, true, true, true, 2, 1, 5, 1, 15, 2024,
       12, 34, 56},
      {" SOCQV_2.10_XX_CBX_BUILD Feb 3 2025 01:02:03", 0, true, true, true, 0, 2, 10, 2, 3, 2025,
       1, 2, 3},
      // The year may end the image's text, not the handset's.
      {" SOCQV_1.5_XX_MRL_BUILD Jan 15 2024", 0, true, true, false, 2, 1, 5, 1, 15, 2024, 0, 0, 0},
      {"AT+SYSVer SOCQV_3.1_X_MRL_Mar 9 2024 10:11:12", 1, true, true, true, 2, 3, 1, 3, 9, 2024,
       10, 11, 12},
      {" SOCQV_1.5.1_XX_MRL_BUILD Jan 15 2024 12:34:56", 0, false, false, false, 0, 1, 5, 0, 0, 0,
       0, 0, 0},
      {" SOCQV_1.5_NOUNDERSCORE", 0, true, false, false, 0, 1, 5, 0, 0, 0, 0, 0, 0},
      {" SOCQV_1.5_XX_MRL_BUILD", 0, true, true, false, 2, 1, 5, 0, 0, 0, 0, 0, 0},
      {" SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56", 2, false, false, false, 0, 0, 0, 0, 0, 0,
       0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    mmi_version_s r;
    EXPECT_EQ(parse_mmi_version(c.text, c.side, r), c.result);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.date_valid, c.date_valid);
    EXPECT_EQ(r.operator_, c.op);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    // A row whose date lacks its time is not date_valid, so its date columns are not compared.
    if (c.date_valid) {
      EXPECT_EQ(r.month, c.month);
      EXPECT_EQ(r.day, c.day);
      EXPECT_EQ(r.year, c.year);
      EXPECT_EQ(r.hour, c.hour);
      EXPECT_EQ(r.minute, c.minute);
      EXPECT_EQ(r.second, c.second);
    }
  }
}

}  // namespace
}  // namespace qv
