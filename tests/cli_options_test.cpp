// The command line's options in the usual GNU forms, and our words for what is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace qv::cli {
namespace {

// Builds an argv as main would get it. The program name goes in before any pointer is taken,
// because the insertion can move the strings. The closing nullptr is not counted: {"--yes",
// "fw.stf"} gives an argc of 3 and four entries.
std::optional<Options> Parse(std::vector<std::string> words, std::string& error) {
  words.insert(words.begin(), "qv-upgrader-cli");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ParseOptions(static_cast<int>(words.size()), argv.data(), error);
}

// A row with an error text must fail with exactly that text; a row without one must parse. "--"
// ends the options, so "-odd.stf" is an image. The baud 4294967296 is 2^32, which would wrap to 0
// in 32 bits, yet the message must show it in full.
TEST(CliOptions, GnuFormsAndOurWordsForMistakes) {
  const struct {
    std::vector<std::string> words;
    std::string port, image, error;
    bool yes = false;
  } cases[] = {
      {{"--port=/dev/ttyUSB0", "fw.stf"}, "/dev/ttyUSB0", "fw.stf", ""},
      {{"--port", "/dev/ttyUSB1", "fw.stf"}, "/dev/ttyUSB1", "fw.stf", ""},
      {{"fw.stf", "--yes"}, "", "fw.stf", "", true},
      {{"--yes", "--", "-odd.stf"}, "", "-odd.stf", "", true},
      {{"--bogus", "fw.stf"}, "", "", "unknown option --bogus"},
      {{"fw.stf", "--port"}, "", "", "--port needs a value"},
      {{"--yes", "--no", "fw.stf"}, "", "", "--yes and --no exclude each other"},
      {{"a.stf", "b.stf"}, "", "", "only one IMAGE, please"},
      {{"--baud=fast", "fw.stf"}, "", "", "--baud needs a positive number, not \"fast\""},
      {{"--baud=4294967296", "fw.stf"}, "", "", "--baud 4294967296 is more than a serial line can run (at most 12000000)"},
      {{"--info"}, "", "", ""},  // the image is optional there only
      {{"--confirm"}, "", "", "which IMAGE?"},
      {{"--info", "--confirm", "fw.stf"}, "", "", "--info sends nothing: it goes with neither --confirm nor --list"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = Parse(c.words, error);
    SCOPED_TRACE(c.words[0]);
    if (!c.error.empty()) {
      EXPECT_FALSE(o);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->image, c.image);
    // No answer and an explicit no both count as false here, so only --yes is told apart.
    EXPECT_EQ(o->answer.value_or(false), c.yes);
  }
  std::string error;
  // Help and version need no image, whereas "--confirm" alone is refused above.
  EXPECT_TRUE(Parse({"-h"}, error)->help);
  EXPECT_TRUE(Parse({"--version"}, error)->version);
  EXPECT_EQ(Parse({"--station", "--report-dir=/srv/r", "fw.stf"}, error)->report_dir, "/srv/r");
}

}  // namespace
}  // namespace qv::cli
