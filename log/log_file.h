// Writes the log lines to a file as the log window shows them (the command line's
// --log, a station's log of each handset).
#pragma once

#include <string>

#include "log/log_book.h"
#include "platform/unique_fd.h"

namespace qv {

class LogFile final : public LogObserver {
 public:
  // How the file is taken. Never through a symbolic link, and never a file another user
  // owns or one with other names (a planted link would make a run as root write where
  // the planter chose):
  //  - kReplace: a file of the user's at `path` is emptied (the command line's --log,
  //    whose name the user chose; /dev/stderr and pipes take it too);
  //  - kNew: the name must be new; when it is taken, "-2", "-3" … go before the
  //    extension (a station's log of one handset, in a folder others may share).
  enum class Mode { kReplace, kNew };
  LogFile(const std::string& path, Mode mode);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool ok() const { return fd_.valid(); }
  // Why the file could not be taken (empty when it was).
  const std::string& error() const { return error_; }
  // The name the file was written under.
  const std::string& path() const { return path_; }

  // Each entry on a line of its own: the window shows a lone carriage return as a line
  // break, a file does not, and an entry without an end of its own would run the next
  // one into it.
  void OnLogLine(const LogLine& line) override;

 private:
  UniqueFd fd_;
  std::string path_;
  std::string error_;
};

}  // namespace qv
