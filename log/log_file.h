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
  // Each entry on a line of its own: the window shows a lone carriage return as a line
  // break, a file does not, and an entry without an end of its own would run the next
  // one into it.
  void OnLogLine(const LogLine& line) override {
    std::string text;
    text.reserve(line.text.size() + 1);
    for (std::size_t i = 0; i < line.text.size(); ++i) {
      const char c = line.text[i];
      if (c != '\r') {
        text += c;
      } else if (i + 1 == line.text.size() || line.text[i + 1] != '\n') {
        text += '\n';
      }
    }
    if (text.empty() || text.back() != '\n') text += '\n';
    out_ << text;
    out_.flush();
  }

 private:
  std::ofstream out_;
};

}  // namespace qv
