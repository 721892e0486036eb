/*
 * Turns a session's end result into its fixed lower-case word.
 */
#include "platform/front_end.h"

namespace qv {

const char* EndResultWord(EndResult result) {
  switch (result) {
    case EndResult::kUpgraded: return "upgraded";
    case EndResult::kRefused: return "refused";
    case EndResult::kDeclined: return "declined";
    case EndResult::kFailed: return "failed";
    case EndResult::kInterrupted: return "interrupted";
    case EndResult::kNoHandset: return "no handset";
    case EndResult::kInfo: return "info";
    case EndResult::kNotConfirmed: return "not confirmed";
  }
  // Reached only by a value outside the enumeration; without a default case, compilers can warn of
  // a forgotten enumerator.
  return "failed";
}

}  // namespace qv
