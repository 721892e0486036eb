// What a station shows: on a terminal a table of the handsets redrawn in place, with a
// summary line; otherwise one line per event (found, sending, every 10 %, the end),
// the port in front, so that a log file of the output reads well.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "station/station.h"

namespace qv::cli {

// The state column of a handset: "sending  45%  45.1 KiB/s  0:32 left", "refused:
// <reason>" and so on.
std::string StateText(const HandsetView& view, std::chrono::steady_clock::time_point now);

// Only printable ASCII of a handset's, an adapter's or an image's own text reaches the
// terminal.
std::string Printable(const std::string& text);

// How a station's run ended, whatever ended it: the counts, then each handset by its
// adapter (serial number and USB path): the upgraded ones on one line, the others each
// with its reason. The download-mode sentence only for handsets that were in it.
std::vector<std::string> SummaryLines(const std::vector<HandsetView>& rows, const StationCounts& counts,
                                      bool interrupted);

// How a line of the table is coloured on a terminal that takes colour.
enum class Tone { kPlain, kUpgraded, kRefused, kFailed };

// The table as lines: a heading, one row per handset (its port, adapter, place on the
// hub, MMI and state), the summary. On a terminal of `columns` × `height` (0: unknown)
// the table keeps within it: every running handset, then the most recent ended ones,
// older ones folded into the counts. `tones` (may be null) gets each line's tone.
std::vector<std::string> TableLines(const std::vector<HandsetView>& rows, const StationCounts& counts,
                                    std::chrono::steady_clock::time_point now, int columns = 0,
                                    int height = 0, std::vector<Tone>* tones = nullptr);

class StationTable {
 public:
  // `tty`: draw the table in place; otherwise write event lines. `colour` (a terminal,
  // NO_COLOR not set): ended rows in colour and a bell at each handset's end.
  StationTable(std::FILE* out, bool tty, bool colour = false) : out_(out), tty_(tty), colour_(tty && colour) {}

  // A handset's view changed; `rows` and `counts` are the station's after the change.
  void Changed(const HandsetView& view, const std::vector<HandsetView>& rows,
               const StationCounts& counts);
  // A line of its own (the start, the end), above the table.
  void Line(const std::string& text, const std::vector<HandsetView>& rows,
            const StationCounts& counts);

 private:
  void Redraw(const std::vector<HandsetView>& rows, const StationCounts& counts);
  void Event(const HandsetView& view);
  void Print(const HandsetView& view, const std::string& text);

  std::FILE* out_;
  bool tty_;
  bool colour_;
  std::map<int, bool> rung_;  // the handsets (by number) whose end the bell told
  int drawn_ = 0;  // lines of the table on the screen
  // What was last said of each handset (by its number): its state and tenth of the
  // transfer, so that each event is said once.
  std::map<int, std::pair<HandsetState, int>> said_;
  std::map<int, std::string> port_said_;  // the port each handset was last said to be on
};

}  // namespace qv::cli
