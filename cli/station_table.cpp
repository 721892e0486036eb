#include "cli/station_table.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "platform/str_printf.h"
#include "serial/serial_backend.h"

namespace qv::cli {
namespace {

constexpr double kSegmentBytes = 65536.0;

std::string Fit(std::string text, std::size_t width) {
  if (text.size() > width) text = text.substr(0, width - 1) + "~";
  text.resize(width, ' ');
  return text;
}

// Only printable ASCII of a handset's or an adapter's own text reaches the terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
  }
  return out;
}

std::string Clock(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  return StrPrintf("%ld:%02ld", s / 60, s % 60);
}

// The version of the handset's answer to AT+SYSVer, without the answer's prefix.
std::string MmiVersion(const std::string& answer) {
  const std::string_view prefix = "QV_MMI ";
  const std::size_t at = answer.find(prefix);
  return Printable(at == std::string::npos ? answer : answer.substr(at + prefix.size()));
}

int Percent(const HandsetView& v) {
  return v.segments_total > 0 ? v.segments_done * 100 / v.segments_total : 0;
}

}  // namespace

std::string StateText(const HandsetView& v, std::chrono::steady_clock::time_point now) {
  switch (v.state) {
    case HandsetState::kChecking:
      return "checking";
    case HandsetState::kTalking:
      return "talking";
    case HandsetState::kSending: {
      std::string text = StrPrintf("sending %3d%%", Percent(v));
      const double elapsed = std::chrono::duration<double>(now - v.sending_since).count();
      if (v.segments_done > 0 && elapsed > 0.0) {
        const double rate = v.segments_done * kSegmentBytes / elapsed;
        const double left = (v.segments_total - v.segments_done) * kSegmentBytes / rate;
        text += StrPrintf("  %.1f KiB/s  %s left", rate / 1024.0, Clock(left).c_str());
      }
      return text;
    }
    case HandsetState::kUpgraded:
      return "upgraded";
    case HandsetState::kRefused:
      return "refused: " + Printable(v.reason);
    case HandsetState::kFailed:
      return "failed: " + Printable(v.reason);
    case HandsetState::kInterrupted:
      return "interrupted";
    case HandsetState::kNoAnswer:
      return v.reason.empty() ? "no handset answered (checked again)"
                              : "no handset answered (checked again): " + Printable(v.reason);
  }
  return {};
}

std::vector<std::string> TableLines(const std::vector<HandsetView>& rows, const StationCounts& c,
                                    std::chrono::steady_clock::time_point now) {
  std::vector<std::string> lines;
  lines.push_back(Fit("PORT", 16) + " " + Fit("ADAPTER", 12) + " " + Fit("MMI", 32) + " STATE");
  for (const HandsetView& v : rows) {
    lines.push_back(Fit(Printable(PortNameForLog(v.port)), 16) + " " +
                    Fit(Printable(v.adapter_serial), 12) + " " +
                    Fit(v.handset_mmi.empty() ? "-" : MmiVersion(v.handset_mmi), 32) + " " +
                    StateText(v, now));
  }
  lines.push_back(StrPrintf("upgraded %d / refused %d / failed %d / running %d", c.upgraded,
                            c.refused, c.failed + c.interrupted, c.running));
  return lines;
}

void StationTable::Changed(const HandsetView& view, const std::vector<HandsetView>& rows,
                           const StationCounts& counts) {
  if (tty_) {
    Redraw(rows, counts);
  } else {
    Event(view);
  }
}

void StationTable::Line(const std::string& text, const std::vector<HandsetView>& rows,
                        const StationCounts& counts) {
  if (!tty_) {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
    return;
  }
  // Above the table: the table is drawn again below it.
  if (drawn_ > 0) std::fprintf(out_, "\x1b[%dA\x1b[J", drawn_);
  std::fprintf(out_, "%s\n", text.c_str());
  drawn_ = 0;
  Redraw(rows, counts);
}

void StationTable::Redraw(const std::vector<HandsetView>& rows, const StationCounts& counts) {
  auto lines = TableLines(rows, counts, std::chrono::steady_clock::now());
  // A line wider than the terminal would wrap, and the table would no longer be
  // redrawn over itself.
  winsize size{};
  if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    for (std::string& line : lines) {
      if (line.size() >= size.ws_col) line.resize(size.ws_col - 1);
    }
  }
  std::string screen;
  // Back to the table's first line, then every line cleared and written again.
  if (drawn_ > 0) screen += StrPrintf("\x1b[%dA", drawn_);
  for (const std::string& line : lines) screen += "\r\x1b[2K" + line + "\n";
  screen += "\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), out_);
  std::fflush(out_);
  drawn_ = static_cast<int>(lines.size());
}

void StationTable::Print(const std::string& port, const std::string& text) {
  std::fprintf(out_, "%s: %s\n", Printable(PortNameForLog(port)).c_str(), text.c_str());
  std::fflush(out_);
}

void StationTable::Event(const HandsetView& v) {
  const int tenth = v.state == HandsetState::kSending ? Percent(v) / 10 : -1;
  const auto it = said_.find(v.number);
  if (it != said_.end() && it->second == std::make_pair(v.state, tenth)) return;
  const bool new_state = it == said_.end() || it->second.first != v.state;
  said_[v.number] = {v.state, tenth};
  switch (v.state) {
    case HandsetState::kChecking:
      if (new_state) Print(v.port, "adapter " + Printable(v.adapter_serial) + " found, checking");
      break;
    case HandsetState::kTalking:
      if (new_state) Print(v.port, "handset found");
      break;
    case HandsetState::kSending:
      if (new_state) {
        Print(v.port, StrPrintf("started sending (%d segments), MMI %s", v.segments_total,
                                MmiVersion(v.handset_mmi).c_str()));
      }
      if (tenth > 0) Print(v.port, StateText(v, std::chrono::steady_clock::now()));
      break;
    case HandsetState::kNoAnswer:
      Print(v.port, StateText(v, {}));
      break;
    default:
      Print(v.port, StateText(v, {}));
      break;
  }
}

}  // namespace qv::cli
