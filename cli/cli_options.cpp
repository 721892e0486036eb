#include "cli/cli_options.h"

#include <algorithm>
#include <cstdlib>

namespace qv::cli {

const char kUsage[] =
    "usage: qv-upgrader-cli [--port PATH [--baud N]] [--downgrade] [--force-bootloader]\n"
    "                       [--yes|--no] [--dev] [--log FILE] [--report FILE] IMAGE\n"
    "       qv-upgrader-cli --station [--handsets N] [--report-dir DIR] [--ports LIST]\n"
    "                       [--yes|--no] [--downgrade] [--force-bootloader] [--log-dir DIR]\n"
    "                       [--run-log FILE] IMAGE\n"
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
    "                      result (upgraded, refused, declined, failed, interrupted,\n"
    "                      no handset, usage), exit code, why it ended, port, baud rate,\n"
    "                      the handset's and the image's versions, the area sent,\n"
    "                      segments, bytes, retransmissions, times\n"
    "  --list              print the candidate ports and exit (1 when there is none)\n"
    "\n"
    "Station mode (--station) upgrades every handset plugged into this machine, in\n"
    "parallel, as it is plugged in; each is upgraded once while it stays plugged in.\n"
    "  --handsets N        end after N handsets have ended (default: run until Ctrl+C)\n"
    "  --report-dir DIR    write each handset's report there when its session ends,\n"
    "                      named after its adapter and the time (QV0001A-20261216T154002Z.json)\n"
    "  --ports LIST        only these ports or adapter serial numbers (comma-separated)\n"
    "  --log-dir DIR       each handset's log lines in a file of its own there\n"
    "  --run-log FILE      one JSON line per handset that ended, appended to FILE (two\n"
    "                      stations may share it): adapter, port, times, versions, result\n"
    "  --yes and --no answer the same-version question for every handset (default: no).\n"
    "  Exit status: 0 when every handset that ended was upgraded, 1 when one was\n"
    "  refused or failed; a signal ends every session in order (130, 143, 129).\n"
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
    } else if (a == "--station") {
      o.station = true;
    } else if (a == "--handsets") {
      std::string text;
      if (!value(text)) return std::nullopt;
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n <= 0 || n > 100000) {
        error = "--handsets needs a positive number, not \"" + text + "\"";
        return std::nullopt;
      }
      o.handsets = static_cast<int>(n);
    } else if (a == "--report-dir") {
      if (!value(o.report_dir)) return std::nullopt;
    } else if (a == "--log-dir") {
      if (!value(o.log_dir)) return std::nullopt;
    } else if (a == "--run-log") {
      if (!value(o.run_log)) return std::nullopt;
    } else if (a == "--ports") {
      std::string list;
      if (!value(list)) return std::nullopt;
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o.ports.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      if (o.ports.empty()) {
        error = "--ports needs port names or adapter serial numbers";
        return std::nullopt;
      }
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
  const bool station_only = o.handsets != 0 || !o.report_dir.empty() || !o.ports.empty() ||
                            !o.log_dir.empty() || !o.run_log.empty();
  if (station_only && !o.station) {
    error = "--handsets, --report-dir, --ports, --log-dir and --run-log belong to --station";
    return std::nullopt;
  }
  if (o.station && (!o.port.empty() || !o.log_file.empty() || !o.report_file.empty() || o.list)) {
    error = "--station finds the ports itself and writes a report and a log per handset: use "
            "--ports, --report-dir and --log-dir instead of --port, --report and --log";
    return std::nullopt;
  }
  if (!o.list && o.image.empty()) {
    error = "which IMAGE?";
    return std::nullopt;
  }
  return o;
}

}  // namespace qv::cli
