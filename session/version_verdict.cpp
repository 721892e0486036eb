/*
 * Turns version records and a handset's hardware text into plain answers for reports. The verdict
 * comes from running the version policy against a host that shows nothing, then reading the
 * decision it returns. The check after an upgrade and the wording of versions read the same
 * records and leave them as they are. Nothing is kept from one call to the next, so the functions
 * need no order among themselves.
 */
#include "session/version_verdict.h"

#include <algorithm>

#include "platform/messages.h"
#include "platform/str_printf.h"

namespace qv {
namespace {

// The policy's host when nothing may be shown or asked: boxes are dropped (the
// refusal's words come back from the policy), the same-version question is noted and
// answered "no".
class SilentPolicyHost final : public PolicyHost {
 public:
  void PostToMain(UINT, WPARAM, LPARAM) override {}
  LRESULT SendToMain(UINT, WPARAM, LPARAM) override { return IDNO; }
};

std::string BuildTime(std::uint8_t month, std::uint8_t day, std::int32_t year, std::uint8_t hour,
                      std::uint8_t minute, std::uint8_t second) {
  // The month indexes the table directly, so a number past its end gives "?" instead of a read
  // outside it.
  const char* name = month < kMonthTable.size() ? kMonthTable[month] : "?";
  return StrPrintf("%s %d %d %02d:%02d:%02d", name, day, year, hour, minute, second);
}

}  // namespace

std::string PolicyVerdict(const VersionRecords& records, const PolicyOptions& options,
                          std::uint64_t image_length, const LogWriter& log) {
  SilentPolicyHost host;
  const PolicyDecision d = DecideVersionPolicy(records, options, image_length, host, log);
  if (d.area) {
    return d.area->with_bootloader != 0 ? "would upgrade: the whole image, boot loader included"
                                        : "would upgrade: stack only";
  }
  // Looked at before the words, so a question the silent host answered "no" is told as a question,
  // not as a refusal.
  if (d.asked) return "would ask: same version";
  return "would refuse: " +
         (d.words.empty() ? std::string("the image is not for this handset") : d.words);
}

bool RunsImage(const VersionRecords& v) {
  const mmi_version_s& im = v.image_mmi;
  const mmi_version_s& hm = v.target_mmi;
  const stack_version_s& is = v.image_stack;
  const stack_version_s& hs = v.target_stack;
  // A record that could not be read never counts as a match, and neither does a handset in
  // emergency mode.
  if (!im.valid || !hm.valid || !is.valid || !hs.valid || hs.emergency) return false;
  // The build time is compared for the MMI only; the stack goes by its three numbers.
  return im.major == hm.major && im.minor == hm.minor &&
         PointInTime(im.year, im.month, im.day, im.hour, im.minute, im.second) ==
             PointInTime(hm.year, hm.month, hm.day, hm.hour, hm.minute, hm.second) &&
         is.major == hs.major && is.minor == hs.minor && is.patch == hs.patch;
}

std::string HardwarePart(std::string_view text) {
  constexpr std::string_view kTag = "+HWVER: ";
  if (const std::size_t tag = text.find(kTag); tag != std::string_view::npos) text.remove_prefix(tag + kTag.size());
  // The boot loader's version starts at " V" past the ten characters of the board.
  if (const std::size_t v = text.find(" V", std::min<std::size_t>(10, text.size())); v != std::string_view::npos) {
    // In "S8MAAZ01234 V2.1.0" the search from position 10 finds " V" at 11 and keeps the eleven
    // characters before it. A " V" earlier than position 10 is left in the text.
    text = text.substr(0, v);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

std::string VersionsInWords(const VersionRecords& v, int side) {
  const mmi_version_s& m = side == 0 ? v.image_mmi : v.target_mmi;
  const stack_version_s& s = side == 0 ? v.image_stack : v.target_stack;
  std::string words;
  if (side == 1 && s.emergency) {
    words = "MMI none (emergency mode)";
  } else if (m.valid) {
    words = StrPrintf("MMI %u.%u", m.major, m.minor);
    if (m.date_valid) words += " built " + BuildTime(m.month, m.day, m.year, m.hour, m.minute, m.second);
  } else {
    words = "MMI unreadable";
  }
  // An emergency handset without a valid stack gets nothing added here, as the words above already
  // say it. An MMI 1.5 with neither a valid date nor a valid stack gives "MMI 1.5, stack
  // unreadable".
  words += s.valid ? StrPrintf(", stack %u.%u.%u", s.major, s.minor, s.patch)
                   : std::string(s.emergency ? "" : ", stack unreadable");
  return words;
}

}  // namespace qv
