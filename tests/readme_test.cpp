// The README's troubleshooting quotes what the program prints, word for word.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "res/string_table.h"
#include "serial/port_discovery.h"
#include "serial/serial_backend.h"

namespace qv {
namespace {

TEST(Readme, TroubleshootingQuotesTheProgramsTexts) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/README.md");
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  const std::string section = readme.substr(readme.find("## Troubleshooting"));
  // A text as the README shows it: one indented line per line of the text.
  auto quoted = [](std::string_view text) {
    std::string out;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out += "    " + line + "\n";
    }
    return out;
  };
  const std::string texts[] = {
      OpenFailHint("/dev/ttyUSB0", EACCES),
      OpenFailHint("/dev/ttyUSB0", EBUSY),
      OpenFailHint("/dev/ttyUSB0", ENOENT),
      OpenFailHint("/dev/ttyUSB0", ENOTTY),
      kModemManagerNote,
      std::string(LoadString(57358)),
      std::string(LoadString(143)),
  };
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_NE(section.find(quoted(text)), std::string::npos) << quoted(text);
  }
}

}  // namespace
}  // namespace qv
