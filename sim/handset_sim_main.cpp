// qv-handset-sim: a simulated Marlune QV handset on a pseudo-terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/zip_archive.h"
#include "sim/pty_handset.h"

namespace {

using namespace qv;
using namespace qv::sim;

// Turns the command line into a HandsetConfig plus a few pseudo-terminal settings, runs the
// handset, then writes the JSON report and an exit code. The image is read into the config before
// the config is handed to PtyHandset, and the optional extras are set on the handset before Start.
// From then on the model's report is the shared state: the Run predicate and the exit code both
// read it. The defaults quoted in the usage text are typed by hand, so a change to HandsetConfig
// or Faults has to be repeated here.
const char kUsage[] =
    "usage: qv-handset-sim --link PATH [options]\n"
    "\n"
    "Serves a simulated Marlune QV handset on a pseudo-terminal reachable as PATH (a\n"
    "symbolic link, re-created behind the same name when the handset resets into its\n"
    "boot loader). Prints \"ready PATH\" when the upgrader may open it.\n"
    "\n"
    "The handset:\n"
    "  --image FILE          the image the upgrader should send (plain file or archive\n"
    "                        with a SOCQV_ entry); the report says whether the flash\n"
    "                        matches the area the upgrader chose to send\n"
    "  --hwver TEXT          hardware-version reply (default \"S8MAAZ01234 V2.1.0\")\n"
    "  --stack TEXT          stack-version reply (default \"QV_SAT_MRL_V1.2.3 Jan 15 2024 12:34:56\")\n"
    "  --mmi TEXT            MMI version after \"+SYSVER: QV_MMI \" (default \"1.4_XX_MRL_Jan 15 2024 12:34:56\")\n"
    "  --bauds LIST          rates the AT firmware answers at (default 115200,460800)\n"
    "  --boot-loader-bauds LIST  rates the boot loader hears (default: any)\n"
    "  --strict-bauds        the AT firmware answers only at 115200 and the boot loader\n"
    "                        hears only 460800, as on the real handset's line\n"
    "  --reset-ms N          how long the USB device is gone at a reset (default 300)\n"
    "  --restart-after-ok-ms N  the handset's own time from its OK to the download command\n"
    "                        to its restart (default 50; 0: at once, with the OK)\n"
    "  --flash-ms N          time to write one segment into flash (default 0)\n"
    "  --finish-ms N         time the finish takes before it is answered (default 0)\n"
    "  --line-baud N         pace the binary transfer as a line of N baud, 8N1 (default: no pacing)\n"
    "  --runs-received-image after a finish, restart (gone for --reset-ms) into the firmware\n"
    "                        received: the version replies become that image's texts\n"
    "                        (without it the handset keeps its old ones, as one whose new\n"
    "                        firmware did not take)\n"
    "\n"
    "Faults:\n"
    "  --silent              answer nothing at all\n"
    "  --error-to-probe      answer \"ERROR\" to the probe \"AT+CEXT=1\"\n"
    "  --error-to-upgrade-once  answer \"ERROR\" to the first \"AT+UPGRADE\"\n"
    "  --no-upapp            the boot loader never says \"+UPAPP\"\n"
    "  --seg-error SEG[:COUNT[:NAMED]]  RC_SEG_ERROR when segment SEG arrives, COUNT times\n"
    "                        (default 1), naming segment NAMED (default: the one expected)\n"
    "  --bad-crc SEG[:COUNT] corrupt the header CRC of the response to segment SEG\n"
    "  --drop SEG[:COUNT]    leave segment SEG unanswered\n"
    "  --wrong-mode          echo the other mode in the setup response\n"
    "  --emergency           the firmware runs in emergency mode\n"
    "  --usb-resets N        reset N times after the download command (default 1)\n"
    "  --vanish-at SEG       unplugged when segment SEG arrives: the port hangs up and\n"
    "                        PATH disappears for good\n"
    "  --vanish-at-line N    unplugged when the N-th AT line reaches it (counting from 1,\n"
    "                        answered or not): the port hangs up and PATH disappears\n"
    "  --stall-upgrader WHEN:FILE  at the download command, stop the upgrader's process\n"
    "                        (its pid read from FILE then) for 500 ms, as a busy machine\n"
    "                        does: WHEN is \"before\" the OK goes out or \"after\" the\n"
    "                        upgrader read it\n"
    "  --rename-at-reset     after the USB reset the handset comes back behind PATH-2,\n"
    "                        and the registry file named by QV_REGISTRY_FILE names\n"
    "                        PATH-2 wherever it named PATH (the same adapter)\n"
    "  --announce-usb        print \"unplugged PATH\" when the USB device goes and\n"
    "                        \"plugged PATH\" when it is back, for a bench that mirrors\n"
    "                        them on a real USB bus\n"
    "  --restart-gate FILE   at its first restart print \"gate PATH\" and wait (up to 30 s)\n"
    "                        for FILE to exist before going: several handsets restart at\n"
    "                        one moment\n"
    "  (a DSR drop is simulated in-process only: a pseudo-terminal has no DSR line)\n"
    "\n"
    "Program:\n"
    "  -h, --help            print this text and exit\n"
    "  --version             print the program's version and exit\n"
    "\n"
    "Ending:\n"
    "  --report FILE         write a JSON report (frames, segments, flash verdict) at the end\n"
    "  --exit-after-finish   end once the finish has been answered\n";

// Tries the file as an archive first and falls back to its raw bytes only when ZipArchive::Open
// yields nothing. On failure it returns false with a message in error and leaves out as it was.
bool ReadImage(const std::string& path, Bytes& out, std::string& error) {
  if (auto zip = ZipArchive::Open(path)) {
    for (bool more = zip->First(); more; more = zip->Next()) {
      // The prefix has to stand at the very start of the entry name, so "fw/SOCQV_a" is passed
      // over. The first match wins, as the loop returns from inside.
      if (!zip->current().name.starts_with("SOCQV_")) continue;
      std::unique_ptr<std::uint8_t[]> buffer;
      // The limit works out as 64 * 1048576 = 67108864. It is written with ull so that the shift
      // is done in 64 bits.
      if (zip->ExtractToBuffer(64ull << 20, buffer) != ZipArchive::Extract::kOk) {
        error = "cannot extract " + zip->current().name;
        return false;
      }
      // The buffer is a bare array that does not know its length, so the entry's uncompressed_size
      // gives the end of the copy.
      out.assign(buffer.get(), buffer.get() + zip->current().uncompressed_size);
      return true;
    }
    // An archive without a matching entry is an error rather than a plain image; otherwise the
    // archive's own bytes would be taken as the firmware to compare with.
    error = "no SOCQV_ entry in " + path;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  // The second argument is a default-constructed iterator, which marks end of stream. An empty
  // file therefore gives an empty image and still counts as success.
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// "A[:B[:C]]" into up to three numbers.
std::vector<int> Numbers(const std::string& text) {
  // The result has at least one element, which lets callers read n[0] unchecked: "" gives {0}.
  // "12:3:10" gives {12, 3, 10}, and a trailing colon adds a zero, so "5:" gives {5, 0}. Extra
  // parts are kept here; the callers ignore them.
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = text.find(':', start);
    // Without a further colon the count is npos - start, a huge value that substr cuts at the end
    // of the text. Text that is not a number becomes 0 through atoi, with no error.
    out.push_back(std::atoi(text.substr(start, colon - start).c_str()));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// "115200,460800" into its rates.
std::vector<int> Rates(const std::string& list) {
  // Splits as Numbers does, but at commas. An empty list gives {0}, one rate of zero, and not the
  // empty vector that means "any" in boot_loader_bauds.
  std::vector<int> out;
  for (std::size_t s = 0; s <= list.size();) {
    const std::size_t comma = list.find(',', s);
    out.push_back(std::atoi(list.substr(s, comma - s).c_str()));
    if (comma == std::string::npos) break;
    s = comma + 1;
  }
  return out;
}

}  // namespace

// Options are handled strictly from left to right, so a later one overrides an earlier one, and
// --help or --version ends the program only if nothing before it was rejected. Exit code 2 means a
// usage error, 1 an image or start failure, and 3 a finished upgrade whose flash does not match.
int main(int argc, char** argv) {
  HandsetConfig config;
  std::string link, report, image, rename_registry;
  bool exit_after_finish = false;
  bool announce_usb = false;
  std::string restart_gate;
  bool stall_before = false;
  std::string stall_pid_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Fetches the argument after the current option. It captures i by reference and advances it,
    // so the loop does not see the value as an option; call it exactly once per option. The next
    // argument is taken whatever it looks like, even if it starts with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qv-handset-sim: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("qv-handset-sim %s\n", QV_VERSION);
      return 0;
    } else if (a == "--link") {
      link = value();
    } else if (a == "--image") {
      image = value();
    } else if (a == "--hwver") {
      config.hwver = value();
    } else if (a == "--stack") {
      config.stack = value();
    } else if (a == "--mmi") {
      config.mmi = value();
    } else if (a == "--bauds") {
      config.bauds = Rates(value());
    } else if (a == "--boot-loader-bauds") {
      config.boot_loader_bauds = Rates(value());
    } else if (a == "--strict-bauds") {
      // Sets both lists at once, so a --bauds or --boot-loader-bauds given later still replaces
      // its own list, and one given earlier is lost.
      config.bauds = {115200};
      config.boot_loader_bauds = {460800};
    } else if (a == "--reset-ms") {
      config.reset_ms = std::atoll(value().c_str());
    } else if (a == "--restart-after-ok-ms") {
      config.restart_after_ok_ms = std::atoll(value().c_str());
    } else if (a == "--stall-upgrader") {
      const std::string v = value();
      // Only the first colon separates, so the file name may contain more of them:
      // "after:/tmp/a:b" gives "after" and "/tmp/a:b".
      const std::size_t colon = v.find(':');
      const std::string when = v.substr(0, colon);
      if (colon == std::string::npos || (when != "before" && when != "after")) {
        std::fprintf(stderr, "qv-handset-sim: --stall-upgrader takes before:FILE or after:FILE\n");
        return 2;
      }
      stall_before = when == "before";
      stall_pid_file = v.substr(colon + 1);
    } else if (a == "--finish-ms") {
      config.finish_ms = std::atoll(value().c_str());
    } else if (a == "--flash-ms") {
      config.flash_ms = std::atoll(value().c_str());
    } else if (a == "--line-baud") {
      config.line_baud = std::atoi(value().c_str());
    } else if (a == "--silent") {
      config.faults.silent = true;
    } else if (a == "--error-to-probe") {
      config.faults.error_to_probe = true;
    } else if (a == "--error-to-upgrade-once") {
      config.faults.error_to_upgrade_once = true;
    } else if (a == "--no-upapp") {
      config.faults.no_upapp = true;
    } else if (a == "--seg-error") {
      const auto n = Numbers(value());
      config.faults.seg_error_segment = n[0];
      // Parts left out keep what the config holds. "12:3:10" answers segment 12 with the error
      // three times, naming segment 10, while "12" alone changes just the segment.
      if (n.size() > 1) config.faults.seg_error_count = n[1];
      if (n.size() > 2) config.faults.seg_error_names = n[2];
    } else if (a == "--bad-crc") {
      const auto n = Numbers(value());
      config.faults.bad_crc_segment = n[0];
      if (n.size() > 1) config.faults.bad_crc_count = n[1];
    } else if (a == "--drop") {
      const auto n = Numbers(value());
      config.faults.drop_segment = n[0];
      // The count survives a repeated option: "--drop 5:3 --drop 7" ends up with segment 7 and
      // still a count of 3.
      if (n.size() > 1) config.faults.drop_count = n[1];
    } else if (a == "--wrong-mode") {
      config.faults.wrong_mode_echo = true;
    } else if (a == "--emergency") {
      config.faults.emergency = true;
    } else if (a == "--usb-resets") {
      config.faults.usb_resets = std::atoi(value().c_str());
    } else if (a == "--vanish-at") {
      config.faults.vanish_segment = std::atoi(value().c_str());
    } else if (a == "--vanish-at-line") {
      config.faults.vanish_at_line = std::atoi(value().c_str());
    } else if (a == "--rename-at-reset") {
      const char* file = std::getenv("QV_REGISTRY_FILE");
      // An empty variable is refused like an unset one, because an empty rename_registry means
      // further down that no renaming was asked for.
      if (file == nullptr || *file == '\0') {
        std::fprintf(stderr, "qv-handset-sim: --rename-at-reset needs QV_REGISTRY_FILE\n");
        return 2;
      }
      rename_registry = file;
    } else if (a == "--announce-usb") {
      announce_usb = true;
    } else if (a == "--restart-gate") {
      restart_gate = value();
    } else if (a == "--report") {
      report = value();
    } else if (a == "--runs-received-image") {
      config.runs_received_image = true;
    } else if (a == "--exit-after-finish") {
      exit_after_finish = true;
    } else {
      std::fprintf(stderr, "qv-handset-sim: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (link.empty()) {
    std::fprintf(stderr, "qv-handset-sim: --link PATH is required\n%s", kUsage);
    return 2;
  }
  std::string error;
  // Read only after all options have been parsed, so a usage error is reported before the image is
  // touched. The image has to be in the config now, since the config is moved away next.
  if (!image.empty() && !ReadImage(image, config.image, error)) {
    std::fprintf(stderr, "qv-handset-sim: %s\n", error.c_str());
    return 1;
  }

  // After this move the strings and vectors in config must not be relied on. Plain integers are
  // copied by a move, which is why finish_ms can still be read in the Run predicate.
  PtyHandset handset(link, std::move(config));
  if (announce_usb) handset.AnnounceUsb();
  if (!restart_gate.empty()) handset.RestartGate(restart_gate);
  if (!rename_registry.empty()) handset.RenameAtReset(rename_registry);
  // The file name doubles as the switch: "before:" with nothing after the colon passes the parser
  // but sets up no stall. The last argument is the stall in milliseconds.
  if (!stall_pid_file.empty()) handset.StallUpgraderAtDownload(stall_before, stall_pid_file, 500);
  if (!handset.Start(&error)) {
    std::fprintf(stderr, "qv-handset-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("ready %s\n", link.c_str());
  // Output to a pipe is block-buffered, so without the flush a script waiting for the "ready" line
  // could wait until the program ends. It is printed only once Start has succeeded.
  std::fflush(stdout);

  std::int64_t finished_at = -1;
  // Returning true asks Run to end. Without --exit-after-finish the predicate stays false, so a
  // finish alone does not end the run.
  handset.Run([&] {
    if (!exit_after_finish || !handset.model().report().finished) return false;
    // Latches the first moment the finish is seen, so later calls measure from there instead of
    // restarting the wait. With finish_ms at 2000, the run ends once more than 2300 ms have
    // passed.
    if (finished_at < 0) finished_at = handset.NowMs();
    // let the last response go out, after the time the finish takes
    return handset.NowMs() - finished_at > 300 + config.finish_ms;
  });

  const std::string json = handset.model().ReportJson();
  if (!report.empty()) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the exit code is returned. With --report nothing is printed to stdout
    // here.
    std::ofstream(report) << json;
  } else {
    std::fputs(json.c_str(), stdout);
  }
  // The || binds tighter than the ?:, so 3 is returned only when a finish was answered and the
  // flash differs. A run that never reached a finish also returns 0; a caller that needs to tell
  // the two apart has to look in the report.
  return handset.model().report().flash_matches || !handset.model().report().finished ? 0 : 3;
}
