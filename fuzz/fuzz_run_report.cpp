// The run report with arbitrary bytes in every text and arbitrary numbers: both of its
// forms must be strict JSON (RFC 8259, UTF-8 without a lone surrogate, no member twice),
// one object, and the one-line form one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "cli/run_report.h"

namespace {

class StrictJson {
 public:
  explicit StrictJson(const std::string& text) : s_(text) {}

  // One object and nothing but blanks around it.
  bool Document() {
    Blank();
    if (Peek() != '{' || !Value(0)) return false;
    Blank();
    return i_ == s_.size();
  }

 private:
  int Peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool Take(char c) {
    if (Peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }
  void Blank() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++i_;
  }
  bool Word(std::string_view w) {
    if (s_.compare(i_, w.size(), w) != 0) return false;
    i_ += w.size();
    return true;
  }
  bool Digits() {
    const std::size_t from = i_;
    while (Peek() >= '0' && Peek() <= '9') ++i_;
    return i_ > from;
  }
  bool Number() {
    Take('-');
    if (!Take('0') && !(Peek() >= '1' && Peek() <= '9' && Digits())) return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = Peek();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }
  // A well-formed UTF-8 sequence of two to four bytes (shortest form, no surrogate, at
  // most U+10FFFF).
  bool Utf8() {
    const int lead = Peek();
    int n = 0, low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++i_;
    for (int k = 1; k < n; ++k) {
      const int c = Peek();
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
      ++i_;
    }
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    const std::size_t from = i_;
    for (;;) {
      const int c = Peek();
      if (c < 0x20) return false;  // the end of the text, or a raw control character
      if (c == '"') break;
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      const int e = Peek();
      ++i_;
      if (e == 'u') {
        const int u = Hex4();
        if (u < 0) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (!Word("\\u")) return false;
          const int low = Hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (e < 0 || std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) ==
                              std::string_view::npos) {
        return false;
      }
    }
    if (out != nullptr) *out = s_.substr(from, i_ - from);
    ++i_;
    return true;
  }
  bool Value(int depth) {
    if (depth > 64) return false;
    Blank();
    const int c = Peek();
    if (c == '{') {
      ++i_;
      Blank();
      if (Take('}')) return true;
      std::set<std::string> names;
      do {
        Blank();
        std::string name;
        if (!String(&name) || !names.insert(name).second) return false;
        Blank();
        if (!Take(':') || !Value(depth + 1)) return false;
        Blank();
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++i_;
      Blank();
      if (Take(']')) return true;
      do {
        if (!Value(depth + 1)) return false;
        Blank();
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') return String(nullptr);
    if (c == 't') return Word("true");
    if (c == 'f') return Word("false");
    if (c == 'n') return Word("null");
    return Number();
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

std::string Text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(64);
}

std::chrono::system_clock::time_point Time(FuzzedDataProvider& in) {
  // Any millisecond from the epoch to the year 2255, near the end of what the system
  // clock's nanoseconds hold: a clock says no other.
  const auto ms = in.ConsumeIntegralInRange<std::int64_t>(0, 9'000'000'000'000);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qv::cli::RunReport r;
  r.result = Text(in);
  r.exit_code = in.ConsumeIntegral<int>();
  r.message = Text(in);
  r.handset_kind = Text(in);
  r.modem_port = Text(in);
  r.image_path = Text(in);
  r.verdict = Text(in);
  if (in.ConsumeBool()) {
    qv::SessionReport s;
    s.port = Text(in);
    s.baud = in.ConsumeIntegral<int>();
    s.handset_hardware = Text(in);
    s.handset_stack = Text(in);
    s.handset_mmi = Text(in);
    s.image_bsp = Text(in);
    s.image_stack = Text(in);
    s.image_mmi = Text(in);
    s.port_error = Text(in);
    s.transfer.area_chosen = in.ConsumeBool();
    s.transfer.send_offset = in.ConsumeIntegral<std::uint32_t>();
    s.transfer.send_length = in.ConsumeIntegral<std::uint32_t>();
    s.transfer.with_bootloader = in.ConsumeBool();
    s.transfer.segment_count = in.ConsumeIntegral<int>();
    s.transfer.segments_sent = in.ConsumeIntegral<int>();
    s.transfer.bytes_on_wire = in.ConsumeIntegral<std::uint64_t>();
    s.transfer.retransmissions = in.ConsumeIntegral<int>();
    r.session = s;
  }
  if (in.ConsumeBool()) r.adapter = qv::cli::RunReport::Adapter{Text(in), Text(in)};
  if (in.ConsumeBool()) {
    r.confirmation =
        qv::cli::RunReport::Confirmation{in.ConsumeBool(), Text(in), Text(in), Text(in)};
  }
  r.started = Time(in);
  r.ended = Time(in);

  if (!StrictJson(qv::cli::RunReportJson(r)).Document()) std::abort();
  const std::string line = qv::cli::RunReportLine(r);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!StrictJson(line).Document()) std::abort();
  return 0;
}
