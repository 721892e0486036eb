// The command line's transfer line on a terminal: redrawn over itself, it must never be
// wider than the terminal, or every update leaves a wrapped copy behind.
#include <gtest/gtest.h>

#include "cli/progress_display.h"

namespace qv::cli {
namespace {

TEST(ProgressLine, FitsTheTerminalBarFirstThenText) {
  const double total = 29.0 * 1048576, done = 13.5 * 1048576;
  const struct {
    int columns;
    bool bar;
  } cases[] = {{0, true}, {200, true}, {80, true}, {60, true}, {50, false}, {20, false}};
  for (const auto& c : cases) {
    const std::string line = ProgressLine(46, done, total, 45.1 * 1024, 372, c.columns);
    SCOPED_TRACE(line);
    if (c.columns > 0) {
      EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1));
    }
    EXPECT_EQ(line.find('[') != std::string::npos, c.bar);
    if (c.columns == 0 || c.columns >= 80) {
      EXPECT_NE(line.find(" 46%  13.5 MiB of 29.0 MiB  45.1 KiB/s  6:12 left"), std::string::npos);
    }
  }
  EXPECT_NE(ProgressLine(46, done, total, 45.1 * 1024, 372, 0).find(std::string(13, '#') + std::string(17, '.')),
            std::string::npos);
}

}  // namespace
}  // namespace qv::cli
