// qv-modem-handset-sim: a simulated Marlune QV handset on its USB modem port, served on
// a pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/pty_modem_handset.h"

namespace {

const char kUsage[] =
    "usage: qv-modem-handset-sim --link PATH --registry FILE [options]\n"
    "\n"
    "Serves a simulated Marlune QV handset on its USB modem port: a pseudo-terminal\n"
    "reachable as PATH (a symbolic link), listed in FILE, a registry file for\n"
    "QV_REGISTRY_FILE, as a \"Marlune QV USB Modem\" attached to PATH. Prints\n"
    "\"ready PATH\" when the upgrader may look for it.\n"
    "\n"
    "  --version TEXT        the handset's version text, 13 characters (default\n"
    "                        \"QV_1.44_SATMR\": characters 3, 5 and 6 order versions,\n"
    "                        11 and 12 are the operator)\n"
    "  --boot-stamp TEXT     its boot stamp, 10 characters (default \"DW_VER0105\")\n"
    "  --nv TEXT             its answer to the NV check, 10 characters (default \"NV_0000001\")\n"
    "  --download-mode       it already runs its flash-download mode\n"
    "  --restart-link PATH2  after the switch into download mode it comes back as PATH2\n"
    "                        (and FILE says so) instead of PATH\n"
    "  --restart-ms N        how long it is gone at that restart (default 500)\n"
    "  --erase-ms N          how long it does not read after an erase command (default 400)\n"
    "  --stop-reading-after N  stops taking data after N flash write blocks, and holds the\n"
    "                        line from then on\n"
    "  --control-bytes       its answers carry the bytes 0x11 and 0x13 (XON, XOFF) as data\n"
    "  --description TEXT    its driver description in FILE (default \"Marlune QV USB Modem\")\n"
    "  --events FILE         every AT line and flash header heard, one a line, with the\n"
    "                        port it came on\n";

}  // namespace

// Reads all options before anything is created, so a bad command line leaves no terminal or
// registry file behind. The exit status is 2 for wrong usage, 1 when the handset cannot start and
// 0 otherwise.
int main(int argc, char** argv) {
  qv::sim::PtyModemOptions options;
  qv::sim::ModemHandsetConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. It
    // must be called just once per option. The argument is taken whatever it looks like: "--link
    // --registry" makes "--registry" the link.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qv-modem-handset-sim: %s needs a value\n%s", a.c_str(), kUsage);
        // Leaves the program from inside the lambda, so the branches below need no check for a
        // missing value.
        std::exit(2);
      }
      return argv[++i];
    };
    // Answered where it stands, without the required options, though a wrong option before it is
    // reported first.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--link") {
      options.link = value();
    } else if (a == "--registry") {
      options.registry_file = value();
    } else if (a == "--restart-link") {
      options.restart_link = value();
    } else if (a == "--restart-ms") {
      // Text that is no number becomes 0 here, not the default.
      options.restart_ms = std::atoll(value().c_str());
    } else if (a == "--events") {
      options.events_file = value();
    } else if (a == "--version") {
      // The length is not checked here. The model cuts or pads the text to 13 characters when it
      // answers, so "V1" is sent with 11 blanks after it.
      config.version = value();
    } else if (a == "--boot-stamp") {
      config.boot_stamp = value();
    } else if (a == "--nv") {
      config.nv = value();
    } else if (a == "--download-mode") {
      config.download_mode = true;
    } else if (a == "--erase-ms") {
      config.erase_ms = std::atoll(value().c_str());
    } else if (a == "--stop-reading-after") {
      // A negative count means no limit, as the default -1 does.
      config.stop_reading_after_blocks = std::atoi(value().c_str());
    } else if (a == "--control-bytes") {
      config.control_bytes = true;
    } else if (a == "--description") {
      options.description = value();
    } else {
      std::fprintf(stderr, "qv-modem-handset-sim: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // An option given with an empty value counts as missing too.
  if (options.link.empty() || options.registry_file.empty()) {
    std::fprintf(stderr, "qv-modem-handset-sim: --link and --registry are required\n%s", kUsage);
    return 2;
  }
  qv::sim::PtyModemHandset handset(options, config);
  std::string error;
  if (!handset.Start(&error)) {
    std::fprintf(stderr, "qv-modem-handset-sim: %s\n", error.c_str());
    return 1;
  }
  // Printed only after Start has succeeded, because a script may take this line as its sign to
  // launch the upgrader.
  std::printf("ready %s\n", options.link.c_str());
  // Output to a pipe is held in a buffer, so without the flush a waiting reader might not see the
  // line while Run is serving.
  std::fflush(stdout);
  handset.Run();
  return 0;
}
