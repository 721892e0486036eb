#include "session/session_report.h"

#include "res/string_table.h"

namespace qv {

bool IsRefusal(int n) {
  // The image cannot be used, or the versions forbid this upgrade.
  return n == 133 || n == 134 || (n >= 136 && n <= 138) || n == 144 || n == 148 ||
         (n >= 151 && n <= 165) || (n >= 170 && n <= 174) || n == 178 || n == 179 ||
         (n >= 183 && n <= 198) || n == 200 || n == 201 || (n >= 57351 && n <= 57355) ||
         n == 57359 || n == 57361;
}

}  // namespace qv
