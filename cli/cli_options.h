// The command line of qv-upgrader-cli.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::cli {

struct Options {
  std::string port;  // empty: search
  int baud = 115200;
  bool downgrade = false;
  bool force_bootloader = false;
  std::optional<bool> answer;  // --yes / --no
  bool dev = false;
  std::string log_file;
  std::string report_file;  // --report
  bool list = false;
  // --info: the handset's versions read and what an upgrade with IMAGE (optional) would
  // do; nothing is sent.
  bool info = false;
  // --confirm: after the upgrade the handset's versions are read again and compared
  // with the image's.
  bool confirm = false;
  bool help = false;     // --help, -h: the usage on standard output
  bool version = false;  // --version
  std::string image;
  // --station: every handset plugged in upgraded in parallel.
  bool station = false;
  int handsets = 0;                // --handsets N; 0: until stopped
  std::string report_dir;          // --report-dir
  std::vector<std::string> ports;  // --ports LIST
  std::string log_dir;             // --log-dir
  std::string run_log;             // --run-log
};

extern const char kUsage[];

// Parses argv; on a usage error returns nothing and sets `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

// The --report file named on a command line that may not parse (a usage error is
// reported too).
std::string ReportPathIn(int argc, char** argv);

}  // namespace qv::cli
