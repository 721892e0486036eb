#include "cli/station_table.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "platform/front_end.h"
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

// The result's word as the handset's report gives it.
std::string ResultWord(const HandsetView& v) {
  if (v.result != nullptr && v.result[0] != '\0') return v.result;
  return v.state == HandsetState::kRefused ? "refused" : v.state == HandsetState::kInterrupted ? "interrupted" : "failed";
}

// "refused: <why>", "not confirmed: <what it runs>", "interrupted": the word once, even
// where the reason begins with it; a plain stop says nothing more.
std::string ResultAndReason(const HandsetView& v) {
  const std::string word = ResultWord(v);
  const std::string reason = Printable(v.reason);
  if (reason.empty() || reason == kInterruptedText) return word;
  if (reason.starts_with(word + ": ")) return reason;
  return word + ": " + reason;
}

}  // namespace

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
      return v.confirmed ? "upgraded; " + Printable(v.reason) : "upgraded";
    case HandsetState::kRefused:
    case HandsetState::kFailed:
    case HandsetState::kInterrupted:
      return ResultAndReason(v);
    case HandsetState::kNoAnswer:
      return v.reason.empty() ? "no handset answered (checked again)"
                              : "no handset answered (checked again): " + Printable(v.reason);
    case HandsetState::kNotTaken:
      return "not taken: " + Printable(v.reason);
    case HandsetState::kInfo:
      return "read: " + Printable(v.reason);
    case HandsetState::kConfirming:
      return "upgraded; confirming";
  }
  return {};
}

namespace {

// A handset by its adapter: serial number and where it is plugged in, which stay while
// port names change across restarts.
std::string AdapterText(const HandsetView& v) {
  std::string text = Printable(v.adapter_serial.empty() ? v.adapter : v.adapter_serial);
  if (!v.usb_path.empty()) text += " (USB " + Printable(v.usb_path) + ")";
  return text;
}

}  // namespace

std::vector<std::string> SummaryLines(const std::vector<HandsetView>& rows, const StationCounts& c,
                                      bool interrupted) {
  std::vector<std::string> lines;
  if (interrupted) lines.push_back(kInterruptedText);
  lines.push_back(StrPrintf("Station ended: %d upgraded, %d refused, %d failed, %d interrupted",
                            c.upgraded, c.refused, c.failed, c.interrupted) +
                  (c.read > 0 ? StrPrintf(", %d read", c.read) : std::string()));
  std::string upgraded;
  for (const HandsetView& v : rows) {
    if (v.state == HandsetState::kUpgraded) upgraded += (upgraded.empty() ? "" : ", ") + AdapterText(v);
  }
  if (!upgraded.empty()) lines.push_back("  upgraded: " + upgraded);
  for (const HandsetView& v : rows) {
    switch (v.state) {
      case HandsetState::kRefused:
      case HandsetState::kFailed: {
        // Said with the result its report and run-log line give ("not confirmed" for an
        // upgrade whose confirmation failed, counted as a failure).
        const std::string word = ResultWord(v);
        const std::string said = ResultAndReason(v);
        lines.push_back("  " + word + ": " + AdapterText(v) +
                        (said.size() > word.size() ? said.substr(word.size()) : std::string()));
        break;
      }
      case HandsetState::kInfo:
        lines.push_back("  read: " + AdapterText(v) + ": " + Printable(v.reason));
        break;
      case HandsetState::kInterrupted:
        // Why, where there is more to it than the stop: a handset that waits in its
        // download mode, an upgrade whose confirmation was cut short.
        lines.push_back("  interrupted: " + AdapterText(v) +
                        (v.reason.empty() || v.reason == kInterruptedText ? std::string()
                                                                          : ": " + Printable(v.reason)));
        break;
      default:
        break;
    }
  }
  return lines;
}

std::vector<std::string> TableLines(const std::vector<HandsetView>& rows, const StationCounts& c,
                                    std::chrono::steady_clock::time_point now, int columns, int height,
                                    std::vector<Tone>* tones) {
  // The state and its reason get the room first: on a narrow terminal the other columns
  // shrink (the MMI to its version number).
  const bool narrow = columns > 0 && columns < 120;
  const std::size_t port_w = narrow ? 10 : 16, adapter_w = narrow ? 10 : 12, usb_w = narrow ? 7 : 10,
                    mmi_w = narrow ? 6 : 32;
  auto mmi = [&](const HandsetView& v) {
    if (v.handset_mmi.empty()) return std::string("-");
    const std::string full = MmiVersion(v.handset_mmi);
    return narrow ? full.substr(0, full.find('_')) : full;
  };
  auto row = [&](const HandsetView& v) {
    return Fit(Printable(PortNameForLog(v.port)), port_w) + " " + Fit(Printable(v.adapter_serial), adapter_w) +
           " " + Fit(v.usb_path.empty() ? std::string("-") : Printable(v.usb_path), usb_w) + " " +
           Fit(mmi(v), mmi_w) + " " + StateText(v, now);
  };
  auto tone = [](const HandsetView& v) {
    switch (v.state) {
      case HandsetState::kUpgraded: return Tone::kUpgraded;
      case HandsetState::kRefused: return Tone::kRefused;
      case HandsetState::kFailed:
      case HandsetState::kInterrupted: return Tone::kFailed;
      default: return Tone::kPlain;
    }
  };

  // Every running handset is shown, then the most recent ended ones as the height
  // allows; older ones are in the counts below, so the table never scrolls away.
  std::vector<const HandsetView*> shown;
  for (const HandsetView& v : rows) shown.push_back(&v);
  std::size_t folded = 0;
  const std::size_t room = height > 0 ? static_cast<std::size_t>(std::max(height - 4, 1)) : rows.size();
  if (shown.size() > room) {
    const auto ended_total =
        static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& v) { return v.ended_flag; }));
    const std::size_t running = rows.size() - ended_total;
    const std::size_t ended_room = room > running ? room - running : 0;
    folded = ended_total > ended_room ? ended_total - ended_room : 0;
    // The first `folded` ended rows are the oldest.
    std::vector<const HandsetView*> kept;
    std::size_t ended_seen = 0;
    for (const HandsetView* v : shown) {
      if (!v->ended_flag || ended_seen++ >= folded) kept.push_back(v);
    }
    shown.swap(kept);
  }

  std::vector<std::string> lines;
  std::vector<Tone> line_tones;
  lines.push_back(Fit("PORT", port_w) + " " + Fit("ADAPTER", adapter_w) + " " + Fit("USB", usb_w) + " " +
                  Fit("MMI", mmi_w) + " STATE");
  line_tones.push_back(Tone::kPlain);
  if (folded > 0) {
    lines.push_back(StrPrintf("(%zu earlier handsets are in the counts below)", folded));
    line_tones.push_back(Tone::kPlain);
  }
  for (const HandsetView* v : shown) {
    lines.push_back(row(*v));
    line_tones.push_back(tone(*v));
  }
  lines.push_back(StrPrintf("upgraded %d / refused %d / failed %d / running %d", c.upgraded,
                            c.refused, c.failed + c.interrupted, c.running));
  line_tones.push_back(Tone::kPlain);
  if (tones != nullptr) *tones = std::move(line_tones);
  return lines;
}

void StationTable::Changed(const HandsetView& view, const std::vector<HandsetView>& rows,
                           const StationCounts& counts) {
  if (tty_) {
    // Each handset's end rings once, so that a bench hears it without watching.
    if (colour_ && view.is_handset() && view.ended_flag && !rung_[view.number]) {
      rung_[view.number] = true;
      std::fputc('\a', out_);
    }
    if (colour_ && !view.ended_flag) rung_.erase(view.number);  // a new handset of the row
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
  // A line wider than the terminal would wrap, and a table taller than it would scroll
  // its top away: either way it could no longer be redrawn over itself.
  winsize size{};
  const bool sized = ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1;
  std::vector<Tone> tones;
  auto lines = TableLines(rows, counts, std::chrono::steady_clock::now(), sized ? size.ws_col : 0,
                          sized ? size.ws_row : 0, &tones);
  if (sized) {
    for (std::string& line : lines) {
      if (line.size() >= size.ws_col) line.resize(size.ws_col - 1);
    }
  }
  std::string screen;
  // Back to the table's first line, then every line cleared and written again.
  if (drawn_ > 0) screen += StrPrintf("\x1b[%dA", drawn_);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char* colour = !colour_ || i >= tones.size() ? ""
                         : tones[i] == Tone::kUpgraded  ? "\x1b[32m"
                         : tones[i] == Tone::kRefused   ? "\x1b[33m"
                         : tones[i] == Tone::kFailed    ? "\x1b[31m"
                                                        : "";
    screen += "\r\x1b[2K";
    screen += colour[0] != '\0' ? colour + lines[i] + "\x1b[0m" : lines[i];
    screen += "\n";
  }
  screen += "\x1b[J";
  std::fwrite(screen.data(), 1, screen.size(), out_);
  std::fflush(out_);
  drawn_ = static_cast<int>(lines.size());
}

void StationTable::Print(const HandsetView& v, const std::string& text) {
  std::fprintf(out_, "%s: %s\n", AdapterText(v).c_str(), text.c_str());
  std::fflush(out_);
}

void StationTable::Event(const HandsetView& v) {
  const int tenth = v.state == HandsetState::kSending ? Percent(v) / 10 : -1;
  const auto it = said_.find(v.number);
  if (it != said_.end() && it->second == std::make_pair(v.state, tenth)) return;
  const bool new_state = it == said_.end() || it->second.first != v.state;
  said_[v.number] = {v.state, tenth};
  const std::string port = Printable(PortNameForLog(v.port));
  std::string& port_said = port_said_[v.number];
  if (v.state == HandsetState::kChecking && new_state) {
    port_said = port;
    Print(v, "found on " + port + ", checking");
    return;
  }
  // Back from its restart under another name: said as an event of its own.
  if (port != port_said) {
    port_said = port;
    Print(v, "now on " + port);
  }
  switch (v.state) {
    case HandsetState::kTalking:
      if (new_state) Print(v, "handset found");
      break;
    case HandsetState::kSending:
      if (new_state) {
        Print(v, StrPrintf("started sending (%d segments), MMI %s", v.segments_total,
                           MmiVersion(v.handset_mmi).c_str()));
      }
      if (tenth > 0) Print(v, StateText(v, std::chrono::steady_clock::now()));
      break;
    default:
      if (new_state) Print(v, StateText(v, {}));
      break;
  }
}

}  // namespace qv::cli
