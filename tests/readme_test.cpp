// The README's troubleshooting quotes what the program prints, word for word.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "modem/modem_procedure.h"
#include "res/string_table.h"
#include "serial/ccom.h"
#include "serial/port_discovery.h"
#include "serial/serial_backend.h"

namespace qv {
namespace {

TEST(Readme, TroubleshootingQuotesTheProgramsTexts) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/README.md");
  const std::string readme(std::istreambuf_iterator<char>(in), {});
  // A text as the README shows it: one indented line per line of the text, without the
  // blanks some texts carry at a line's end (which editors strip).
  auto lines_of = [](std::string_view text, std::string_view indent) {
    std::string out;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      out += std::string(indent) + line + "\n";
    }
    return out;
  };
  auto quoted = [&](std::string_view text) { return lines_of(text, "    "); };
  const std::size_t start = readme.find("## Troubleshooting");
  ASSERT_NE(start, std::string::npos);
  const std::string section = lines_of(std::string_view(readme).substr(start), "");
  const std::string texts[] = {
      OpenFailHint("/dev/ttyUSB0", EACCES),
      OpenFailHint("/dev/ttyUSB0", EBUSY),
      OpenFailHint("/dev/ttyUSB0", ENOENT),
      OpenFailHint("/dev/ttyUSB0", ENOTTY),
      kModemManagerNote,
      std::string(LoadString(57358)),
      std::string(LoadString(143)),
      kCableLostText,
      std::string(LoadString(IDS_CONNECTION_FAILED)),
      std::string(LoadString(IDS_UPGRADE_FAILED_REBOOT)),
      kStoppedInDownloadMode,
      std::string(LoadString(IDS_SW_LOWER)),
      std::string(LoadString(IDS_SAME_VERSION_QUESTION)),
  };
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_NE(section.find(quoted(text)), std::string::npos) << quoted(text);
  }
}

}  // namespace
}  // namespace qv
