// printf-style formatting into a std::string, for the log and message texts that
// are written as C format strings.
#pragma once

#include <string>

namespace qv {

std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv
