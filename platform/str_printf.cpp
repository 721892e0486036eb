/*
 * Formats twice, first to measure and then to write, each pass with its own va_list because
 * vsnprintf uses one up; a failed measurement gives an empty string.
 */
#include "platform/str_printf.h"

#include <cstdarg>
#include <cstdio>

namespace qv {

std::string StrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed));
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

}  // namespace qv
