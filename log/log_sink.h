// WriteLog: the one road by which a line reaches the log.
//
// The line is delivered synchronously to the worker's window, whose handlers append
// it to the log book, so lines keep the order of the calls whatever thread makes
// them. A delivery that fails is reported in a box; the line is lost.
#pragma once

#include <string_view>

#include "log/log_levels.h"
#include "log/log_writer.h"
#include "platform/win_types.h"

namespace qv {

class FrontEnd;

class LogSink final : public LogWriter {
 public:
  LogSink() = default;
  LogSink(Hwnd worker, FrontEnd* boxes) : worker_(worker), boxes_(boxes) {}

  void WriteLog(std::string_view text, int level, Colour colour) const override;

 private:
  Hwnd worker_ = 0;
  FrontEnd* boxes_ = nullptr;
};

}  // namespace qv
