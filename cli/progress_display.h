// Status texts and progress on a terminal (a bar with bytes, rate and time left,
// redrawn in place) or, when the output is not a terminal, as plain lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace qv::cli {

// The transfer's line on a terminal of `columns` (0: unknown): "  [####....]  45%  …",
// kept within columns - 1 so that redrawing it never wraps.
std::string ProgressLine(int percent, double bytes, double total_bytes, double rate, int left_s,
                         int columns);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::FILE* out);

  void Status(const std::string& text);
  // A port search of `attempts` attempts.
  void SearchStarted(int attempts);
  void SearchAttempt(int done);
  // A transfer of `segments` segments of 64 KiB.
  void TransferStarted(int segments);
  void SegmentsDone(int done);
  // A line of its own (boxes, results), after any bar.
  void Line(const std::string& text);
  // Ends a bar drawn in place, so that what follows starts on a line of its own.
  void FinishLine();

 private:
  void EndBar();
  std::FILE* out_;
  bool tty_;
  bool bar_open_ = false;
  int total_ = 0;
  int last_percent_ = -1;
  bool transfer_ = false;
  std::chrono::steady_clock::time_point start_;
  std::string last_status_;
};

}  // namespace qv::cli
