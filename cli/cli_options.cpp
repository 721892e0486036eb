/*
 * Turns the command line into an Options value, or into one sentence saying why it cannot be used.
 * ParseOptions works in two stages: getopt_long takes the words one by one, checking each value by
 * itself, and once all are read the image is picked up and the combinations are checked, so the
 * order of the options does not matter there. The scan runs on getopt's process-wide variables, so
 * two parses must not run at the same time. ReportPathIn is independent of that scan and finds the
 * report path by plain comparison, even in a command line that ParseOptions refuses.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <getopt.h>

#include <cstdlib>
#include <string_view>

namespace qv::cli {

// Nothing ties this text to the parser: a new option has to be entered here, in kLong and in the
// switch of ParseOptions. The statuses given for signals are 128 plus the signal's number, so
// SIGINT (2) gives 130 and SIGTERM (15) gives 143.
const char kUsage[] =
    "usage: qv-upgrader-cli [--port PATH [--baud N]] [--downgrade] [--force-bootloader]\n"
    "                       [--yes|--no] [--dev] [--log FILE] [--report FILE] [--confirm]\n"
    "                       IMAGE\n"
    "       qv-upgrader-cli --info [--port PATH [--baud N]] [--report FILE] [IMAGE]\n"
    "       qv-upgrader-cli --station [--handsets N] [--report-dir DIR] [--ports LIST]\n"
    "                       [--yes|--no] [--downgrade] [--force-bootloader] [--log-dir DIR]\n"
    "                       [--run-log FILE] [--confirm] IMAGE\n"
    "       qv-upgrader-cli --station --info [--ports LIST] [--report-dir DIR] [IMAGE]\n"
    "       qv-upgrader-cli --list | --help | --version\n"
    "\n"
    "Upgrades a Marlune QV handset with IMAGE (an .stf archive or a plain image).\n"
    "\n"
    "  --port PATH         use this port (as chosen in the port setup) instead of searching\n"
    "  --baud N            its baud rate (default 115200)\n"
    "  --downgrade         allow an older MMI version\n"
    "  --force-bootloader  send the bootloader area whatever the versions say\n"
    "  --yes, --no         the answer when the handset already has this version, and to\n"
    "                      starting a handset found on its USB modem port (default: ask\n"
    "                      on a terminal, otherwise no)\n"
    "  --dev               development mode\n"
    "  --log FILE          write the log lines to FILE\n"
    "  --report FILE       when the run ends, write what it did to FILE as one JSON object:\n"
    "                      result (upgraded, refused, declined, failed, interrupted,\n"
    "                      no handset, info, usage), exit code, why it ended, port, baud\n"
    "                      rate, the handset's and the image's versions, the area sent,\n"
    "                      segments, bytes, retransmissions, times; with --info the\n"
    "                      verdict, with --confirm \"confirmed\" and the versions after\n"
    "  --confirm           after the upgrade, wait (up to 90 s) for the handset to restart,\n"
    "                      read its versions again on its own cable and compare them with\n"
    "                      the image sent: \"confirmed: ...\", or status 1 with\n"
    "                      \"not confirmed: ...\" and what it runs instead\n"
    "  --info              find the handset, read its hardware, stack and MMI versions\n"
    "                      and, with IMAGE, say what an upgrade would do (\"would upgrade:\n"
    "                      stack only\", \"would refuse: ...\", \"would ask: same version\");\n"
    "                      nothing is sent to the handset (status 0 when one answered)\n"
    "  --list              print the candidate ports and exit (1 when there is none)\n"
    "  -h, --help          print this text and exit\n"
    "  --version           print the program's version and exit\n"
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
    "\n"
    "Exit status: 0 when the handset confirmed the upgrade, 1 when it did not, 2 on a\n"
    "usage error; 130 after Ctrl+C (SIGINT), 143 after SIGTERM, 129 after SIGHUP.\n"
    "A message the upgrade shows while it goes on (a refusal that --downgrade\n"
    "overrides) is printed as a warning. A signal ends the session in order (the port\n"
    "closed, the handset possibly left in its download mode: run the upgrade again); a\n"
    "second Ctrl+C within 2 s ends at once.\n";

// Reads argv directly and reports no errors; an empty result means that no path was given. The
// two-word form is looked for over the whole line first, so it wins over "--report=FILE" wherever
// the two stand.
std::string ReportPathIn(int argc, char** argv) {
  // Stopping one word early keeps argv[i + 1] inside the arguments: a "--report" that is the last
  // word has no value and is passed over.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--report") return argv[i + 1];
  }
  for (int i = 1; i < argc; ++i) {
    // "--report=" is 9 characters long, so the path starts at offset 9.
    if (std::string_view(argv[i]).starts_with("--report=")) return argv[i] + 9;
  }
  return {};
}

// On failure the result is empty and error holds the sentence to show; on success error is left as
// it came. The first problem met ends the parse, so only one is ever reported.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options o;
  // Numbering from 256 keeps these codes clear of every character getopt_long can return, such as
  // 'h', ':' and '?'.
  enum : int {
    kPort = 256, kBaud, kDowngrade, kForceBootloader, kYes, kNo, kDev, kLog, kReport, kList,
    kVersion, kStation, kHandsets, kReportDir, kLogDir, kRunLog, kPorts, kInfo, kConfirm,
  };
  // "help" returns 'h' and so shares its case with the short option. getopt_long also takes
  // unambiguous beginnings ("--down" for "--downgrade"), while an exact name wins over longer
  // ones: "--port" is not confused with "--ports". The entry of nulls marks the end of the table.
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {"port", required_argument, nullptr, kPort},
      {"baud", required_argument, nullptr, kBaud},
      {"downgrade", no_argument, nullptr, kDowngrade},
      {"force-bootloader", no_argument, nullptr, kForceBootloader},
      {"yes", no_argument, nullptr, kYes},
      {"no", no_argument, nullptr, kNo},
      {"dev", no_argument, nullptr, kDev},
      {"log", required_argument, nullptr, kLog},
      {"report", required_argument, nullptr, kReport},
      {"list", no_argument, nullptr, kList},
      {"info", no_argument, nullptr, kInfo},
      {"confirm", no_argument, nullptr, kConfirm},
      {"station", no_argument, nullptr, kStation},
      {"handsets", required_argument, nullptr, kHandsets},
      {"report-dir", required_argument, nullptr, kReportDir},
      {"log-dir", required_argument, nullptr, kLogDir},
      {"run-log", required_argument, nullptr, kRunLog},
      {"ports", required_argument, nullptr, kPorts},
      {nullptr, 0, nullptr, 0},
  };
  // The usual GNU forms: "--port=/dev/ttyUSB0" as well as "--port /dev/ttyUSB0", options
  // after the image, and "--" before an image whose name starts with "-". Our own words
  // for what is wrong, not getopt's.
  opterr = 0;
  optind = 0;  // a fresh scan of this argv
  for (;;) {
    // The colon that opens ":h" makes a missing value come back as ':' instead of '?', which lets
    // the two be worded differently below.
    const int c = getopt_long(argc, argv, ":h", kLong, nullptr);
    if (c == -1) break;
    // The word just read (an unknown or short option is the last one taken).
    const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : std::string();
    // optarg is null for an option without a value, and a std::string must not be built from null.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (c) {
      case 'h':
        // Returns at once, so nothing after this word is checked and no image is required; an
        // error in an earlier word has already ended the parse.
        o.help = true;
        return o;
      case kVersion:
        o.version = true;
        return o;
      case kPort: o.port = value; break;
      case kBaud: {
        char* end = nullptr;
        const long baud = std::strtol(value.c_str(), &end, 10);
        // All of the value has to be a number: for "9600x" end stops at the 'x'. The empty value
        // needs its own test, because there end already points at the terminator.
        if (value.empty() || *end != '\0' || baud <= 0) {
          error = "--baud needs a positive number, not \"" + value + "\"";
          return std::nullopt;
        }
        // FTDI adapters top out at 12 Mbaud; a larger number would wrap in the int the
        // port takes.
        if (baud > 12000000) {
          error = "--baud " + value + " is more than a serial line can run (at most 12000000)";
          return std::nullopt;
        }
        o.baud = static_cast<int>(baud);
        break;
      }
      case kDowngrade: o.downgrade = true; break;
      case kForceBootloader: o.force_bootloader = true; break;
      case kYes:
      case kNo:
        // Repeating the same answer is accepted; only a contradiction is refused. With --yes
        // stored, a later --no compares true with false and fails.
        if (o.answer && *o.answer != (c == kYes)) {
          error = "--yes and --no exclude each other";
          return std::nullopt;
        }
        o.answer = c == kYes;
        break;
      case kDev: o.dev = true; break;
      case kLog: o.log_file = value; break;
      case kReport: o.report_file = value; break;
      case kList: o.list = true; break;
      case kInfo: o.info = true; break;
      case kConfirm: o.confirm = true; break;
      case kStation: o.station = true; break;
      case kHandsets: {
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        // The upper bound also keeps the cast to int in range. Zero is refused here, which lets
        // the check after the loop read a nonzero count as "given".
        if (value.empty() || *end != '\0' || n <= 0 || n > 100000) {
          error = "--handsets needs a positive number, not \"" + value + "\"";
          return std::nullopt;
        }
        o.handsets = static_cast<int>(n);
        break;
      }
      case kReportDir: o.report_dir = value; break;
      case kLogDir: o.log_dir = value; break;
      case kRunLog: o.run_log = value; break;
      case kPorts: {
        std::size_t start = 0;
        // Empty items are skipped: "a,,b" yields "a" at 0, nothing at 2 and "b" at 3. Without a
        // further comma, find returns npos and min cuts it to the length, so start ends one past
        // the size and the loop stops. Repeated --ports options add to the same list.
        while (start <= value.size()) {
          const std::size_t comma = std::min(value.find(',', start), value.size());
          if (comma > start) o.ports.push_back(value.substr(start, comma - start));
          start = comma + 1;
        }
        if (o.ports.empty()) {
          error = "--ports needs port names or adapter serial numbers";
          return std::nullopt;
        }
        break;
      }
      case ':':
        error = given.substr(0, given.find('=')) + " needs a value";
        return std::nullopt;
      // Besides unknown names, this takes ambiguous beginnings and a value given to an option that
      // has none, such as "--dev=1".
      default:
        error = "unknown option " + given;
        return std::nullopt;
    }
  }
  // GNU getopt moves the other words behind the options as it scans, so what is left from optind
  // on is the image, wherever it stood on the line.
  for (int i = optind; i < argc; ++i) {
    if (!o.image.empty()) {
      error = "only one IMAGE, please";
      return std::nullopt;
    }
    o.image = argv[i];
  }
  // Any one of these being set is enough. The test waits until the scan is over because --station
  // may come after the options that depend on it.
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
  if (o.info && (o.confirm || o.list)) {
    error = "--info sends nothing: it goes with neither --confirm nor --list";
    return std::nullopt;
  }
  // Listing ports and reading versions work without an image; station mode needs one too, unless
  // it is combined with --info.
  if (!o.list && !o.info && o.image.empty()) {
    error = "which IMAGE?";
    return std::nullopt;
  }
  return o;
}

}  // namespace qv::cli
