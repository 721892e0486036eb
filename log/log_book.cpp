#include "log/log_book.h"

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

}  // namespace

LogBook::LogBook(TimeSource now) : now_(std::move(now)) {}

void LogBook::AddLine(std::string_view text, Colour colour, int level) {
  std::string line = FormatTimeStamp(now_());
  line += PrefixOf(level);
  line += text;
  if (text.find_first_of("\r\n") == std::string_view::npos) line += '\n';

  std::lock_guard lock(mu_);
  lines_.push_back(LogLine{next_seq_++, std::move(line), colour, level});
  for (auto& [id, observer] : observers_) observer->OnLogLine(lines_.back());
}

void LogBook::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
  for (auto& [id, observer] : observers_) observer->OnLogCleared();
}

std::vector<LogLine> LogBook::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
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
  for (const auto& line : lines_) observer.OnLogLine(line);
  observers_.emplace_back(next_observer_, &observer);
  return next_observer_++;
}

void LogBook::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

}  // namespace qv
