// A log that keeps every line written to it, for tests of a component that logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/log_writer.h"

namespace qv::test {

class RecordingLog final : public LogWriter {
 public:
  struct Line {
    std::string text;
    int level;
    Colour colour;
  };

  void WriteLog(std::string_view text, int level, Colour colour) const override {
    lines_.push_back({std::string(text), level, colour});
  }

  const std::vector<Line>& lines() const { return lines_; }
  std::size_t Size() const { return lines_.size(); }
  // The texts as written, from line `from` on.
  std::vector<std::string> Texts(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines_.size(); ++i) out.push_back(lines_[i].text);
    return out;
  }
  // Whether a line with this text, with or without its line end, was written from
  // line `from` on.
  bool Logged(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text == text || lines_[i].text == text + "\n") return true;
    }
    return false;
  }

 private:
  mutable std::vector<Line> lines_;
};

}  // namespace qv::test
