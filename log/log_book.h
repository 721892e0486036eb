// The log book: every line the session writes, in order, with its colour.
//
// Lines are kept whether or not anybody shows them; a front end reads what is there
// and subscribes to what follows (the GUI's log window, the CLI's --log file).
// Thread-safe: lines are appended by the worker's thread and read from any other.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_levels.h"

namespace qv {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};

// The local time of the system clock.
LocalTime CurrentLocalTime();

// "[YYYY/MM/DD hh:mm:ss.mmm]"
std::string FormatTimeStamp(const LocalTime& t);

struct LogLine {
  std::uint64_t seq;  // 1, 2, 3 … in the order of appending
  std::string text;   // time stamp, prefix, text and the added line feed, if any
  Colour colour;
  int level;
};

class LogObserver {
 public:
  virtual ~LogObserver() = default;
  // Called on the appending thread, in order, while the book is locked: be quick.
  virtual void OnLogLine(const LogLine& line) = 0;
  virtual void OnLogCleared() {}
};

class LogBook {
 public:
  using TimeSource = std::function<LocalTime()>;

  explicit LogBook(TimeSource now = CurrentLocalTime);

  // Appends one line: time stamp, the prefix of the level ("T: ", "R: ", " "), the
  // text, and a line feed unless the text carries a carriage return or line feed of
  // its own anywhere.
  void AddLine(std::string_view text, Colour colour, int level);
  void Clear();

  std::vector<LogLine> Lines() const;
  std::size_t Size() const;
  // All lines as one text, as a log window would show them.
  std::string Text() const;

  // Registers an observer and hands it, under the same lock, the lines already
  // there; returns an id for Unsubscribe.
  int Subscribe(LogObserver& observer);
  void Unsubscribe(int id);

 private:
  TimeSource now_;
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
  std::uint64_t next_seq_ = 1;
  std::vector<std::pair<int, LogObserver*>> observers_;
  int next_observer_ = 1;
};

}  // namespace qv
