// Where a component writes its log lines. The session's sink delivers them to the
// log book; a test can keep them, a fuzz target can drop them.
#pragma once

#include <string_view>

#include "log/log_levels.h"

namespace qv {

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void WriteLog(std::string_view text, int level, Colour colour) const = 0;
};

// Drops every line.
class NoLog final : public LogWriter {
 public:
  void WriteLog(std::string_view, int, Colour) const override {}
};

}  // namespace qv
