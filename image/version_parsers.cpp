#include "image/version_parsers.h"

#include <cstring>

#include "platform/str_printf.h"

namespace qv {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// A version text as it was read: its whole window. An image stores some texts as
// two C strings in one window (the MMI build date, then its time), so a read by
// position sees the whole window, and beyond it zero. Searches and copies stop at a
// zero byte, as they do on a C string.
class Text {
 public:
  explicit Text(std::string_view window) : s_(window) {}
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  std::size_t find(std::string_view needle, std::size_t from = 0) const {
    if (from > s_.size()) return npos;
    const std::size_t at = CText(s_.substr(from)).find(needle);
    return at == npos ? npos : from + at;
  }
  bool starts_with(std::string_view prefix, std::size_t at = 0) const {
    return at <= s_.size() && s_.substr(at).starts_with(prefix);
  }
  // The text up to its first zero byte.
  std::string_view view() const { return CText(s_); }
  std::string from(std::size_t at, std::size_t max) const {
    return at >= s_.size() ? std::string() : std::string(CText(s_.substr(at)).substr(0, max));
  }

 private:
  std::string_view s_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class Walk { kDone, kTooManyDots };

// Reads "1.2.3" into up to three numbers, starting at `start`, for at most `max`
// characters or until `stop` says so. The first digit of a number replaces it, each
// further digit shifts it by one decimal place; a '.' moves on to the next number,
// and a '.' after the last one stops the walk. Other characters go to `other`.
template <typename Stop, typename Other>
Walk WalkNumbers(const Text& t, std::size_t start, std::size_t max, std::uint32_t* const* numbers,
                 int count, Stop stop, Other other) {
  int index = 0;
  bool fresh = true;
  for (std::size_t i = 0; i < max; ++i) {
    const char c = t.at(start + i);
    if (stop(c)) break;
    if (IsDigit(c)) {
      std::uint32_t& n = *numbers[index];
      n = fresh ? static_cast<std::uint32_t>(c - '0') : n * 10 + static_cast<std::uint32_t>(c - '0');
      fresh = false;
    } else if (c == '.') {
      if (index + 1 == count) return Walk::kTooManyDots;
      ++index;
      fresh = true;
    } else {
      other(c);
    }
  }
  return Walk::kDone;
}

const char* BootClass(char c) {
  if (c >= '0' && c <= '9') return "FC";
  if (c >= 'N' && c <= 'Z') return "CBX";
  if (c >= 'A' && c <= 'M') return "MRL";
  if (c >= 'a' && c <= 'm') return "FA";
  if (c >= 'n' && c <= 'z') return "FB";
  return nullptr;
}

bool ParseBsp(std::string_view input, bsp_version_s& r, const LogWriter& log, bool target,
              bool* generation_8) {
  // The BSP text ends at its first zero byte: nothing of it lies beyond.
  const Text t(CText(input));
  r.text = t.from(0, 64);
  auto fail = [&r] {
    r.valid = false;
    return false;
  };

  switch (t.at(0)) {
    case 'S':
      r.kind = 'S';
      break;
    case 'T':
      r.kind = 'T';
      return false;
    default:
      r.kind = 0;
      return fail();
  }

  const char g = t.at(1);
  if (g < '1' || g > '8') {
    r.generation = '0';
    return fail();
  }
  r.generation = g;
  if (g != '8') return false;
  if (generation_8 != nullptr) *generation_8 = true;

  const char b = t.at(2);
  const char* boot = BootClass(b);
  const char* side = target ? "Target" : "ZBinary";
  if (boot != nullptr) {
    r.boot_type = static_cast<unsigned char>(b);
    log.WriteLog(StrPrintf("@@%s boot = %s\n", side, boot), LOG_NOTE, kRed);
  } else {
    r.boot_type = 0;
    r.valid = false;
    log.WriteLog(StrPrintf("@@%s boot = FAIL\n", side), LOG_NOTE, kRed);
  }

  const char v = t.at(3);
  if (v != 'A' && v != 'B') {
    r.variant = 0;
    return fail();
  }
  r.variant = v;

  for (int i = 0; i < 7; ++i) {
    // Compared as signed characters: bytes from 128 up pass like letters and digits.
    const auto c = static_cast<signed char>(t.at(4 + static_cast<std::size_t>(i)));
    r.hw[static_cast<std::size_t>(i)] = c;
    if (c >= 'B' && c <= 'Y') {
      r.hw[static_cast<std::size_t>(i)] = 0;
      return fail();
    }
  }

  const std::size_t v_at = t.find(" V", 10);
  if (v_at == npos) return fail();

  std::uint32_t* numbers[] = {&r.major, &r.minor, &r.patch};
  const std::string whole = Latin1ToUtf8(t.view());
  const Walk walk = WalkNumbers(
      t, v_at + 2, 64, numbers, 3,
      [target](char c) { return c == '\0' || (target && (c == '\r' || c == '\n')); },
      [&](char) {
        log.WriteLog(StrPrintf(target ? "in parse_bsp_ver 2, fail parse %s\n"
                                      : "in parse_bsp_ver, fail parse %s\n",
                               whole.c_str()),
                     LOG_NOTE, kRed);
      });
  if (walk == Walk::kTooManyDots) return false;
  r.valid = true;
  return true;
}

// The build date "Mmm d yyyy hh:mm:ss" or "Mmm dd yyyy hh:mm:ss", searched for from
// `from`: the first month name in table order that occurs anywhere counts. Clears
// date_valid when the rest does not fit; `year_may_end_text` lets the year end the text.
template <typename Record>
void ParseBuildDate(const Text& t, std::size_t from, Record& r, bool year_may_end_text) {
  r.date_valid = false;
  std::size_t m = npos;
  for (std::size_t i = 0; i < kMonthTable.size(); ++i) {
    m = t.find(kMonthTable[i], from);
    if (m != npos) {
      r.month = static_cast<std::uint8_t>(i);
      r.date_valid = true;
      break;
    }
  }
  if (m == npos) return;

  std::size_t y;
  if (t.at(m + 5) == ' ') {
    r.day = static_cast<std::uint8_t>(t.at(m + 4) - '0');
    y = m + 6;
  } else if (t.at(m + 6) == ' ') {
    r.day = static_cast<std::uint8_t>((t.at(m + 4) - '0') * 10 + (t.at(m + 5) - '0'));
    y = m + 7;
  } else {
    r.date_valid = false;
    return;
  }

  if (!(t.at(y + 4) == ' ' || (year_may_end_text && t.at(y + 4) == '\0'))) {
    r.date_valid = false;
    return;
  }
  r.year = (t.at(y) - '0') * 1000 + (t.at(y + 1) - '0') * 100 + (t.at(y + 2) - '0') * 10 +
           (t.at(y + 3) - '0');

  const std::size_t h = y + 5;
  auto two = [&t](std::size_t at) {
    return static_cast<std::uint8_t>((t.at(at) - '0') * 10 + (t.at(at + 1) - '0'));
  };
  if (t.at(h + 2) != ':') {
    r.date_valid = false;
    return;
  }
  r.hour = two(h);
  if (t.at(h + 5) != ':') {
    r.date_valid = false;
    return;
  }
  r.minute = two(h + 3);
  r.second = two(h + 6);
}

}  // namespace

std::string_view CText(std::string_view text) {
  const std::size_t nul = text.find('\0');
  return nul == npos ? text : text.substr(0, nul);
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool parse_bsp_ver(std::string_view text, bsp_version_s& record, const LogWriter& log) {
  return ParseBsp(text, record, log, false, nullptr);
}

bool parse_target_bsp_ver(std::string_view reply, bsp_version_s& record, const LogWriter& log,
                          bool* generation_8) {
  return ParseBsp(reply, record, log, true, generation_8);
}

bool parse_binary_stack_version(std::string_view text, stack_version_s& r, const LogWriter& log) {
  const Text t(text);
  auto fail = [&r] {
    r.valid = false;
    return false;
  };
  constexpr std::string_view kTag = "QV_SOC_TYPE_";
  const std::size_t tag = t.find(kTag);
  if (tag == npos) {
    log.WriteLog("parse_binary_stack_version fail 1\n", LOG_NOTE, kRed);
    return fail();
  }
  r.valid = true;
  r.text = t.from(tag, 255);

  const std::size_t op = tag + kTag.size();
  if (t.starts_with("MRL_", op)) {
    r.operator_ = 2;
  } else if (t.starts_with("CBX_", op)) {
    r.operator_ = 1;
  } else {
    log.WriteLog("parse_binary_stack_version fail 2\n", LOG_NOTE, kRed);
    return fail();
  }
  if (!t.starts_with("NORMAL", op + 4)) {
    log.WriteLog("parse_binary_stack_version fail 4\n", LOG_NOTE, kRed);
    return fail();
  }
  r.normal = 1;
  const std::size_t v = t.find("_V", op + 10);
  if (v == npos) {
    log.WriteLog("parse_binary_stack_version fail 5\n", LOG_NOTE, kRed);
    return fail();
  }
  std::uint32_t* numbers[] = {&r.major, &r.minor, &r.patch};
  const std::string whole = Latin1ToUtf8(t.view());
  const Walk walk = WalkNumbers(
      t, v + 2, 255, numbers, 3, [](char c) { return c == ' ' || c == '\0'; },
      [&](char) {
        log.WriteLog(StrPrintf("in parse binary stack version parse, fail parse %s\n",
                               whole.c_str()),
                     LOG_NOTE, kRed);
      });
  if (walk == Walk::kTooManyDots) return fail();
  return true;
}

bool parse_target_stack_version(std::string_view reply, stack_version_s& r) {
  const Text t(reply);
  if (t.starts_with("EMERGENC")) {
    r.valid = true;
    r.emergency = true;
    r.text = "Emergency mode, S/W version unknown";
    return true;
  }
  r.emergency = false;
  const std::size_t sat = t.find("QV_SAT");
  if (sat == npos) {
    r.valid = false;
    return false;
  }
  r.valid = true;
  r.text = t.from(sat, 255);
  const std::size_t v = t.find("_V", sat);
  if (v == npos) return false;
  std::uint32_t* numbers[] = {&r.major, &r.minor, &r.patch};
  const Walk walk = WalkNumbers(
      t, v + 2, 255, numbers, 3, [](char c) { return c == ' ' || c == '\0'; }, [](char) {});
  if (walk == Walk::kTooManyDots) return false;
  ParseBuildDate(t, v + 2, r, false);
  validate_stack_date(r);
  return true;
}

void validate_stack_date(stack_version_s& r) {
  if (!r.date_valid) return;
  r.date_valid = r.year > 1000 && r.month < 13 && r.day < 32 && r.hour < 24 && r.minute < 60 &&
                 r.second < 60;
}

bool parse_mmi_version(std::string_view text, int side, mmi_version_s& r) {
  r.valid = false;
  std::size_t start;
  if (side == 0) {
    start = 7;
  } else if (side == 1) {
    start = 16;
  } else {
    return false;
  }
  const Text t(text);
  constexpr std::size_t kWalk = 255;
  std::size_t underscore = npos;
  for (std::size_t i = 0; i < kWalk; ++i) {
    if (t.at(start + i) == '_') {
      underscore = start + i;
      break;
    }
  }
  std::uint32_t* numbers[] = {&r.major, &r.minor};
  const Walk walk = WalkNumbers(
      t, start, kWalk, numbers, 2, [](char c) { return c == '_'; }, [](char) {});
  if (walk == Walk::kTooManyDots) return false;

  const std::size_t op = underscore != npos ? underscore + 1 : start + kWalk + 1;
  std::size_t q;
  if (t.starts_with("ML", op)) {
    q = op + 2;
  } else {
    q = t.find("_", op);
    if (q == npos) return true;
  }
  r.operator_ = (t.at(q + 1) == 'M' && t.at(q + 2) == 'R') ? 2 : 0;
  r.valid = true;
  ParseBuildDate(t, q + (side == 0 ? 6 : 4), r, side == 0);
  return true;
}

}  // namespace qv
