/*
 * Takes a file in one of two ways and, as a log observer, writes each entry to it with line feeds
 * as the only line ends.
 */
#include "log/log_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/regular_file.h"

namespace qv {

LogFile::LogFile(const std::string& path, Mode mode) : path_(path) {
  UniqueFd fd = mode == Mode::kNew ? CreateNewFile(path, &path_) : OpenOwnFileForReplace(path);
  if (!fd) {
    const int error = errno;
    error_ = error == ELOOP   ? "it is a symbolic link"
             : error == EPERM ? "it belongs to another user or has other names"
                              : std::strerror(error);
    return;
  }
  fd_ = std::move(fd);
}

LogFile::~LogFile() = default;

void LogFile::OnLogLine(const LogLine& line) {
  if (!fd_) return;
  std::string text;
  text.reserve(line.text.size() + 1);
  for (std::size_t i = 0; i < line.text.size(); ++i) {
    const char c = line.text[i];
    // A carriage return before a line feed is dropped and any other becomes a line feed:
    // "a\rb\r\n" is written as "a\nb\n".
    if (c != '\r') {
      text += c;
    } else if (i + 1 == line.text.size() || line.text[i + 1] != '\n') {
      text += '\n';
    }
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  WriteAll(fd_.get(), text);
}

}  // namespace qv
