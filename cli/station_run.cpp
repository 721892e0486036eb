#include "cli/station_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/run_report.h"
#include "cli/signal_watch.h"
#include "cli/station_table.h"
#include "image/image_share.h"
#include "image/image_store.h"
#include "platform/adapter_lock.h"
#include "platform/regular_file.h"
#include "platform/hotplug_monitor.h"
#include "platform/registry_file.h"
#include "platform/stop_signals.h"
#include "serial/posix_serial_backend.h"
#include "station/station.h"
#include "station/station_image.h"

namespace qv::cli {
namespace {

class StationFront final : public StationObserver {
 public:
  StationFront(const Options& options, StationTable& table, int run_log)
      : options_(options), table_(table), run_log_(run_log) {}
  void Attach(Station* station) { station_ = station; }

  void OnHandsetChanged(const HandsetView& view) override {
    if (station_ != nullptr) table_.Changed(view, station_->rows(), station_->counts());
  }

  void OnNotice(const std::string& text) override {
    if (station_ != nullptr) table_.Line(text, station_->rows(), station_->counts());
  }

  void OnHandsetEnded(const HandsetView& view) override {
    if (station_ == nullptr) return;
    table_.Changed(view, station_->rows(), station_->counts());
    if (!view.is_handset()) return;
    const RunReport report = ReportOf(view);
    if (!options_.report_dir.empty()) WriteReport(view, report);
    if (run_log_ >= 0) AppendToRunLog(report);
  }

 private:
  RunReport ReportOf(const HandsetView& view) const {
    RunReport report;
    report.result = view.result;
    report.exit_code = view.state == HandsetState::kUpgraded || view.state == HandsetState::kInfo ? 0
                       : view.state == HandsetState::kInterrupted ? station_->ExitCode()
                                                                  : 1;
    report.message = view.reason;
    report.handset_kind = "serial";
    report.image_path = options_.image;
    report.session = view.session;
    if (view.session) report.verdict = view.session->verdict;
    if (view.confirm_asked) {
      RunReport::Confirmation c;
      c.confirmed = view.confirmed;
      if (view.read_back) {
        c.port = view.read_back->port;
        c.hardware = view.read_back->handset_hardware;
        c.stack = view.read_back->handset_stack;
        c.mmi = view.read_back->handset_mmi;
      }
      report.confirmation = c;
    }
    report.started = view.started;
    report.ended = view.ended;
    report.adapter = RunReport::Adapter{view.adapter_serial, view.usb_path};
    return report;
  }

  void WriteReport(const HandsetView& view, const RunReport& report) {
    // Two sessions of one adapter within a second get names of their own.
    std::string error;
    if (!WriteNewRunReport(options_.report_dir + "/" + HandsetFileStem(view) + ".json", report,
                           nullptr, error)) {
      std::fprintf(stderr, "qv-upgrader-cli: %s\n", error.c_str());
    }
  }

  // One line in one write under an exclusive lock: the lines of two stations sharing
  // the file never interleave.
  void AppendToRunLog(const RunReport& report) {
    const std::string line = RunReportLine(report);
    flock(run_log_, LOCK_EX);
    const bool ok = WriteAll(run_log_, line);
    const int error = errno;
    flock(run_log_, LOCK_UN);
    if (!ok) {
      std::fprintf(stderr, "qv-upgrader-cli: cannot append to %s: %s\n", options_.run_log.c_str(),
                   std::strerror(error));
    }
  }

  const Options& options_;
  StationTable& table_;
  const int run_log_;
  Station* station_ = nullptr;
};

// The run log, opened to append: never through a symbolic link, never anything but a
// regular file.
UniqueFd OpenRunLog(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st {};
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// A folder the station writes into: made when missing; false with the reason said.
bool UsableFolder(const std::string& folder, const char* what) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || access(folder.c_str(), W_OK | X_OK) != 0) {
    std::fprintf(stderr, "qv-upgrader-cli: cannot write the %s into %s: %s\n", what, folder.c_str(),
                 ec ? ec.message().c_str() : std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int RunStation(const Options& options) {
  if (!options.report_dir.empty() && !UsableFolder(options.report_dir, "reports")) return 2;
  if (!options.log_dir.empty() && !UsableFolder(options.log_dir, "logs")) return 2;
  // A mistyped path is said at once, in the words a session would give.
  const bool with_image = !options.image.empty();  // --info may go without
  if (const UniqueFd image = with_image ? OpenRegularFile(options.image) : UniqueFd();
      with_image && !image) {
    std::fprintf(stderr, "%s\n", ImageOpenFailureWords(options.image, errno).c_str());
    return 2;
  }
  // Every session holds the same bytes of the image: one copy however many handsets,
  // loaded and checked whole before the first handset, and held for the whole run.
  ImageShare image_share;
  ImageBytes image_bytes;
  std::string image_mmi;
  struct stat image_stat {};
  const bool image_stat_known = with_image && stat(options.image.c_str(), &image_stat) == 0;
  if (const std::string problem =
          with_image ? StationImageProblem(options.image, &image_share, &image_bytes, &image_mmi)
                     : std::string();
      !problem.empty()) {
    std::fprintf(stderr, "qv-upgrader-cli: %s cannot be used: %s\n", options.image.c_str(),
                 problem.c_str());
    return 2;
  }

  // Each handset's session runs on a thread of its own, and the C library gives every
  // new thread that allocates an arena of its own, kept after the thread ends: over a
  // shift of hundreds of handsets the station would grow by megabytes an hour. Two
  // arenas serve a station's few busy threads as well.
  mallopt(M_ARENA_MAX, 2);

  auto registry = SystemRegistry();
  if (const std::string problem = registry->Problem(); !problem.empty()) {
    std::fprintf(stderr, "qv-upgrader-cli: %s\n", problem.c_str());
  }
  PosixSerialBackend serial;
  MessageLoop loop;
  // Colour and the bell only for a person at a terminal who has not asked for none.
  const char* no_colour = std::getenv("NO_COLOR");
  StationTable table(stdout, isatty(STDOUT_FILENO) != 0, no_colour == nullptr || no_colour[0] == '\0');
  UniqueFd run_log;
  if (!options.run_log.empty() && !(run_log = OpenRunLog(options.run_log))) {
    std::fprintf(stderr, "qv-upgrader-cli: cannot append to the run log %s: %s\n", options.run_log.c_str(),
                 errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return 2;
  }
  StationFront front(options, table, run_log.get());

  StationOptions so;
  so.image = options.image;
  so.downgrade = options.downgrade;
  so.force_bootloader = options.force_bootloader;
  so.info = options.info;
  so.confirm = options.confirm;
  so.dev = options.dev;
  so.answer = options.answer;
  so.ports = options.ports;
  so.handsets = options.handsets;
  so.log_dir = options.log_dir;
  so.image_share = &image_share;
  if (image_stat_known) so.image_file = FileIdentity::Of(image_stat);
  FileAdapterLocks adapter_locks;
  so.adapter_locks = &adapter_locks;
  std::string no_hotplug;
  std::unique_ptr<HotplugMonitor> hotplug = HotplugMonitor::Open(&no_hotplug);
  // With hot-plug events the view is read when something changed and once a second
  // besides (re-checks fall due, and a monitor that stopped must not stop the station);
  // without them, twice a second.
  so.scan_ms = hotplug ? 1000 : 500;
  so.make_registry = [] { return SystemRegistry(); };

  Station station(loop, so, *registry, serial, front);
  front.Attach(&station);
  if (hotplug && !hotplug->Start([&station] { station.Rescan(); })) hotplug.reset();
  SignalWatch signals([&station](int signo) { station.Interrupt(signo); });

  std::string watching = !options.info ? "Station: upgrading every handset plugged in with " + options.image
                         : with_image ? "Station: reading every handset plugged in (nothing is sent), "
                                        "and what an upgrade with " + options.image + " would do"
                                      : std::string("Station: reading every handset plugged in (nothing is sent)");
  if (const std::string mmi = Printable(image_mmi); mmi.find_first_not_of(' ') != std::string::npos) {
    watching += " (MMI " + mmi.substr(mmi.find_first_not_of(' ')) + ")";
  }
  if (options.handsets > 0) watching += " (" + std::to_string(options.handsets) + " handsets)";
  watching += hotplug ? "; watching for adapters" : "; looking for adapters twice a second";
  table.Line(watching, station.rows(), station.counts());
  station.Start();
  const int code = loop.Run();
  if (hotplug) hotplug->Stop();

  const StationCounts c = station.counts();
  for (const std::string& line : SummaryLines(station.rows(), c, code >= 128)) {
    table.Line(line, station.rows(), c);
  }
  front.Attach(nullptr);
  return code;
}

}  // namespace qv::cli
