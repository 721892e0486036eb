/*
 * Shows how a port search and then a transfer advance, on a terminal by redrawing one line and
 * elsewhere by printing plain lines now and then. SearchStarted or TransferStarted sets the total
 * and the mode that the later progress calls rely on; calls that do not fit the mode are ignored.
 * A redrawn line stays open until other output closes it with a newline.
 */
#include "cli/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace qv::cli {
namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \r\n") - b + 1);
}

std::string Mib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
  return buf;
}

}  // namespace

// `percent` must lie in 0 to 100, or a part of the bar would get a negative length.
std::string ProgressLine(int percent, double bytes, double total_bytes, double rate, int left_s,
                         int columns) {
  char tail[128];
  std::snprintf(tail, sizeof tail, " %3d%%  %s of %s  %.1f KiB/s  %d:%02d left", percent, Mib(bytes).c_str(),
                Mib(total_bytes).c_str(), rate / 1024.0, left_s / 60, left_s % 60);
  const std::string text = tail;
  // "  [" + bar + "]" + text, within columns - 1 (the cursor's cell); the bar shrinks
  // first, then goes, then the text is cut.
  int width = 30;
  // The 4 is for "  [" and "]". With 80 columns and a text of 48 characters the bar gets 80 - 1 -
  // 4 - 48 = 27 cells, of which 45% fills 12; below 58 columns it would have fewer than 5 and is
  // left out.
  if (columns > 0) width = std::min(width, columns - 1 - 4 - static_cast<int>(text.size()));
  std::string line;
  if (width >= 5) {
    const int filled = percent * width / 100;
    line = "  [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]" + text;
  } else {
    line = " " + text;
  }
  if (columns > 1 && line.size() > static_cast<std::size_t>(columns - 1)) line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out) : out_(out), tty_(isatty(fileno(out)) != 0) {}

// Does nothing when no bar is open, so it can be called before any output.
void ProgressDisplay::EndBar() {
  if (bar_open_) std::fputc('\n', out_);
  bar_open_ = false;
}

void ProgressDisplay::FinishLine() {
  EndBar();
  std::fflush(out_);
}

void ProgressDisplay::Line(const std::string& text) {
  EndBar();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ProgressDisplay::Status(const std::string& text) {
  // The search repeats its status at every attempt; once is enough.
  const std::string trimmed = Trim(text);
  // Only the latest status is compared: A, B, A prints three lines. A blank text before any other
  // status prints nothing.
  if (trimmed == last_status_) return;
  last_status_ = trimmed;
  Line(trimmed);
}

void ProgressDisplay::SearchStarted(int attempts) {
  total_ = attempts;
  transfer_ = false;
  last_percent_ = -1;
}

void ProgressDisplay::SearchAttempt(int done) {
  if (total_ <= 0 || transfer_) return;
  if (tty_) {
    // Shows the attempt under way, one past those done; the minimum keeps the last update at "10
    // of 10" instead of 11.
    std::fprintf(out_, "\r  searching: attempt %d of %d ", std::min(done + 1, total_), total_);
    bar_open_ = true;
    std::fflush(out_);
  }
}

void ProgressDisplay::TransferStarted(int segments) {
  EndBar();
  total_ = segments;
  transfer_ = true;
  last_percent_ = -1;
  start_ = std::chrono::steady_clock::now();
}

void ProgressDisplay::SegmentsDone(int done) {
  if (!transfer_ || total_ <= 0) return;
  const int percent = done * 100 / total_;
  const double bytes = done * 65536.0;
  const double total_bytes = total_ * 65536.0;
  // The rate is the average since TransferStarted, so the time left assumes that the rest goes at
  // that pace.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? bytes / seconds : 0;
  const double left = rate > 0 ? (total_bytes - bytes) / rate : 0;
  const int left_s = static_cast<int>(left + 0.5);
  if (tty_) {
    winsize size{};
    // An unknown width counts as 0, which gives the full bar and no cutting.
    const int columns = ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    // Redrawn over itself, so it must never wrap: a wrapped line leaves a copy per update.
    std::fprintf(out_, "\r%s\x1b[K",
                 ProgressLine(percent, bytes, total_bytes, rate, left_s, columns).c_str());
    bar_open_ = true;
    std::fflush(out_);
  } else if (percent / 10 != last_percent_ / 10 || done == total_) {
    // Printed when the tens change: with 64 segments, 6 done is 9% and silent, 7 is 10% and
    // printed. The initial -1 also divides to 0, so nothing below 10% appears.
    std::fprintf(out_, "  %3d%%  %s of %s  %.1f KiB/s  %d:%02d left\n", percent, Mib(bytes).c_str(),
                 Mib(total_bytes).c_str(), rate / 1024.0, left_s / 60, left_s % 60);
    std::fflush(out_);
  }
  last_percent_ = percent;
}

}  // namespace qv::cli
