#include "cli/cli_options.h"

#include <cstdlib>

namespace qv::cli {

const char kUsage[] =
    "usage: qv-upgrader-cli [--port PATH [--baud N]] [--downgrade] [--force-bootloader]\n"
    "                       [--yes|--no] [--dev] [--log FILE] [--report FILE] IMAGE\n"
    "       qv-upgrader-cli --list | --help | --version\n"
    "\n"
    "Upgrades a Marlune QV handset with IMAGE (an .stf archive or a plain image).\n"
    "\n"
    "  --port PATH         use this port (as chosen in the port setup) instead of searching\n"
    "  --baud N            its baud rate (default 115200)\n"
    "  --downgrade         allow an older MMI version\n"
    "  --force-bootloader  send the bootloader area whatever the versions say\n"
    "  --yes, --no         the answer when the handset already has this version\n"
    "                      (default: ask on a terminal, otherwise no)\n"
    "  --dev               development mode\n"
    "  --log FILE          write the log lines to FILE\n"
    "  --report FILE       when the run ends, write what it did to FILE as one JSON object:\n"
    "                      result (upgraded, refused, failed, usage), exit code, the last\n"
    "                      text shown, port, baud rate, the handset's and the image's\n"
    "                      versions, the area sent, segments, bytes, retransmissions, times\n"
    "  --list              print the candidate ports and exit (1 when there is none)\n"
    "  -h, --help          print this text and exit\n"
    "  --version           print the program's version and exit\n"
    "\n"
    "Exit status: 0 when the handset confirmed the upgrade, 1 when it did not, 2 on a\n"
    "usage error; 130 after Ctrl+C (SIGINT), 143 after SIGTERM, 129 after SIGHUP.\n"
    "A message the upgrade shows while it goes on (a refusal that --downgrade\n"
    "overrides) is printed as a warning. A signal ends the session in order (the port\n"
    "closed, the handset possibly left in its download mode: run the upgrade again); a\n"
    "second Ctrl+C within 2 s ends at once.\n";

std::string ReportPathIn(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--report") return argv[i + 1];
  }
  return {};
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    } else if (a == "--version") {
      o.version = true;
      return o;
    } else if (a == "--port") {
      if (!value(o.port)) return std::nullopt;
    } else if (a == "--baud") {
      std::string text;
      if (!value(text)) return std::nullopt;
      char* end = nullptr;
      const long baud = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || baud <= 0) {
        error = "--baud needs a positive number, not \"" + text + "\"";
        return std::nullopt;
      }
      o.baud = static_cast<int>(baud);
    } else if (a == "--downgrade") {
      o.downgrade = true;
    } else if (a == "--force-bootloader") {
      o.force_bootloader = true;
    } else if (a == "--yes" || a == "--no") {
      if (o.answer && *o.answer != (a == "--yes")) {
        error = "--yes and --no exclude each other";
        return std::nullopt;
      }
      o.answer = a == "--yes";
    } else if (a == "--dev") {
      o.dev = true;
    } else if (a == "--log") {
      if (!value(o.log_file)) return std::nullopt;
    } else if (a == "--report") {
      if (!value(o.report_file)) return std::nullopt;
    } else if (a == "--list") {
      o.list = true;
    } else if (a.starts_with("-") && a != "-") {
      error = "unknown option " + a;
      return std::nullopt;
    } else if (o.image.empty()) {
      o.image = a;
    } else {
      error = "only one IMAGE, please";
      return std::nullopt;
    }
  }
  if (!o.list && o.image.empty()) {
    error = "which IMAGE?";
    return std::nullopt;
  }
  return o;
}

}  // namespace qv::cli
