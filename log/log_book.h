// The log book: the lines the session writes, in order, with their colours.
//
// Lines are kept whether or not anybody shows them; a front end reads what is there
// and subscribes to what follows (the GUI's log window, the CLI's --log file).
// Thread-safe: lines are appended by the worker's thread and read from any other.
//
// Only the latest lines are kept, up to a budget: a window left in automatic mode all
// day would otherwise hold every line of every upgrade (a 29 MiB image writes 1–2 MB).
// The first line dropped since the book was last cleared makes the book write one note
// of its own saying so; that note is never dropped, so whoever reads the book later
// learns that its beginning is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  std::uint64_t seq;  // 1, 2, 3 … in the order of appending, the note included
  std::string text;   // time stamp, prefix, text and the added line feed, if any
  Colour colour;
  int level;
};

class LogObserver {
 public:
  virtual ~LogObserver() = default;
  // Called on the appending thread, in order, while the book is locked: be quick. The
  // note about dropped lines comes here like any other line.
  virtual void OnLogLine(const LogLine& line) = 0;
  virtual void OnLogCleared() {}
};

class LogBook {
 public:
  using TimeSource = std::function<LocalTime()>;

  static constexpr std::size_t kDefaultBudget = 200000;

  // `budget`: how many lines are kept, the note about dropped ones not counted (at
  // least one).
  explicit LogBook(TimeSource now = CurrentLocalTime, std::size_t budget = kDefaultBudget);

  // Appends one line: time stamp, the prefix of the level ("T: ", "R: ", " "), the
  // text, and a line feed unless the text carries a carriage return or line feed of
  // its own anywhere. Drops the oldest line when the budget is exceeded.
  void AddLine(std::string_view text, Colour colour, int level);
  // Forgets every line, the note included, and frees them.
  void Clear();

  std::size_t budget() const { return budget_; }

  std::vector<LogLine> Lines() const;
  std::size_t Size() const;
  // All lines as one text, as a log window would show them.
  std::string Text() const;

  // Registers an observer and hands it, under the same lock, the lines kept so far;
  // returns an id for Unsubscribe.
  int Subscribe(LogObserver& observer);
  void Unsubscribe(int id);

 private:
  // Appends and hands the line to the observers; the book is locked.
  void Append(std::string text, Colour colour, int level);

  TimeSource now_;
  const std::size_t budget_;
  mutable std::mutex mu_;
  std::deque<LogLine> lines_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t note_seq_ = 0;  // the note's line; 0 while nothing was dropped
  std::vector<std::pair<int, LogObserver*>> observers_;
  int next_observer_ = 1;
};

}  // namespace qv
