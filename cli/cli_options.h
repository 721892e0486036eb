// The command line of qv-upgrader-cli.
#pragma once

#include <optional>
#include <string>

namespace qv::cli {

struct Options {
  std::string port;  // empty: search
  int baud = 115200;
  bool downgrade = false;
  bool force_bootloader = false;
  std::optional<bool> answer;  // --yes / --no
  bool dev = false;
  std::string log_file;
  bool list = false;
  bool help = false;     // --help, -h: the usage on standard output
  bool version = false;  // --version
  std::string image;
};

extern const char kUsage[];

// Parses argv; on a usage error returns nothing and sets `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

}  // namespace qv::cli
