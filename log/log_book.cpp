/*
 * Stamps log lines, keeps the latest of them in a deque and passes each new one to the observers.
 * Adding, clearing, reading and subscribing all take mu_, and observers are called while it is
 * held, so an observer that calls back into the book would deadlock.
 */
#include "log/log_book.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/str_printf.h"

namespace qv {

LocalTime CurrentLocalTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Taken from the same clock reading as the seconds, so the two parts belong together.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

std::string FormatTimeStamp(const LocalTime& t) {
  return StrPrintf("[%04d/%02d/%02d %02d:%02d:%02d.%03ld]", t.year, t.month, t.day, t.hour,
                   t.minute, t.second, static_cast<long>(t.millisecond));
}

namespace {

const char* PrefixOf(int level) {
  switch (level) {
    case LOG_TX:
      return "T: ";
    case LOG_RX:
      return "R: ";
    case LOG_NOTE:
      return " ";
    default:
      return "";
  }
}

// Time stamp, prefix, text, and the line feed unless the text ends its own line.
std::string Stamped(const LocalTime& time, int level, std::string_view text) {
  std::string line = FormatTimeStamp(time);
  line += PrefixOf(level);
  line += text;
  // A line end anywhere counts: "a\nb" gets no line feed added.
  if (text.find_first_of("\r\n") == std::string_view::npos) line += '\n';
  return line;
}

}  // namespace

LogBook::LogBook(TimeSource now, std::size_t budget)
    : now_(std::move(now)), budget_(std::max<std::size_t>(budget, 1)) {}

void LogBook::Append(std::string text, Colour colour, int level) {
  lines_.push_back(LogLine{next_seq_++, std::move(text), colour, level});
  for (auto& [id, observer] : observers_) observer->OnLogLine(lines_.back());
}

void LogBook::AddLine(std::string_view text, Colour colour, int level) {
  // Stamped before the lock is taken, so lines from two threads can stand in another order than
  // their stamps.
  std::string line = Stamped(now_(), level, text);

  std::lock_guard lock(mu_);
  Append(std::move(line), colour, level);
  if (lines_.size() - (note_seq_ != 0 ? 1 : 0) <= budget_) return;
  // The note stays where it was written; the lines above it go first, then it leads.
  auto oldest = lines_.begin();
  // With a budget of 2 and the note leading, a new line makes four; the note is skipped and the
  // second goes. Sequence numbers start at 1, so a note_seq_ of 0 matches no line.
  if (oldest->seq == note_seq_) ++oldest;
  lines_.erase(oldest);
  if (note_seq_ == 0) {
    Append(Stamped(now_(), LOG_NOTE,
                   StrPrintf("older log lines dropped (only the latest %zu are kept)\n", budget_)),
           kBlack, LOG_NOTE);
    note_seq_ = lines_.back().seq;
  }
}

void LogBook::Clear() {
  std::deque<LogLine> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(lines_);
    // The next line dropped will write a new note; sequence numbers carry on.
    note_seq_ = 0;
    for (auto& [id, observer] : observers_) observer->OnLogCleared();
  }
  // A full book is a couple of hundred thousand strings: freed without holding up the
  // worker's next line.
}

std::vector<LogLine> LogBook::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::size_t LogBook::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string LogBook::Text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& line : lines_) text += line.text;
  return text;
}

int LogBook::Subscribe(LogObserver& observer) {
  std::lock_guard lock(mu_);
  // Replaying and registering under one lock means that no line is missed or handed over twice.
  // Only a pointer is kept, so the observer must live until Unsubscribe.
  for (const auto& line : lines_) observer.OnLogLine(line);
  observers_.emplace_back(next_observer_, &observer);
  return next_observer_++;
}

void LogBook::Unsubscribe(int id) {
  // Waits for a delivery in progress, so no call reaches the observer after this returns.
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

}  // namespace qv
