// Writes the log lines to a file as the log window shows them (the command line's
// --log, a station's log of each handset).
#pragma once

#include <fstream>
#include <string>

#include "log/log_book.h"

namespace qv {

class LogFile final : public LogObserver {
 public:
  explicit LogFile(const std::string& path) : out_(path, std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  void OnLogLine(const LogLine& line) override {
    out_ << line.text;
    out_.flush();
  }

 private:
  std::ofstream out_;
};

}  // namespace qv
