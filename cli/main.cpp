// qv-upgrader-cli: upgrades a Marlune QV handset from the command line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/cli_main_window.h"
#include "cli/cli_options.h"
#include "cli/port_list.h"
#include "cli/run_report.h"
#include "cli/signal_watch.h"
#include "cli/station_run.h"
#include "log/log_book.h"
#include "log/log_file.h"
#include "image/image_store.h"
#include "platform/adapter_lock.h"
#include "platform/profile.h"
#include "platform/regular_file.h"
#include "platform/str_printf.h"
#include "platform/registry_file.h"
#include "modem/modem_port.h"
#include "serial/port_discovery.h"
#include "serial/posix_serial_backend.h"
#include "session/upgrade_proc.h"

namespace {

void WriteReport(const std::string& path, const qv::cli::RunReport& report) {
  std::string error;
  if (!qv::cli::WriteRunReport(path, report, error)) {
    std::fprintf(stderr, "qv-upgrader-cli: %s\n", error.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  // A reader that went away (`| head`) shows as failed writes, never ends an upgrade.
  std::signal(SIGPIPE, SIG_IGN);
  const auto started = std::chrono::system_clock::now();
  std::string error;
  const auto options = cli::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "qv-upgrader-cli: %s\n%s", error.c_str(), cli::kUsage);
    const std::string report_file = cli::ReportPathIn(argc, argv);
    if (!report_file.empty()) {
      cli::RunReport report;
      report.result = "usage";
      report.exit_code = 2;
      report.message = error;
      report.started = started;
      report.ended = std::chrono::system_clock::now();
      WriteReport(report_file, report);
    }
    return 2;
  }

  if (options->help) {
    std::fputs(cli::kUsage, stdout);
    return 0;
  }
  if (options->version) {
    std::printf("qv-upgrader-cli %s\n", QV_VERSION);
    return 0;
  }

  if (options->station) {
    cli::Options station = *options;
    std::error_code ec;
    if (!station.image.empty()) {
      const auto absolute = std::filesystem::absolute(station.image, ec);
      if (!ec) station.image = absolute.string();
    }
    return cli::RunStation(station);
  }

  auto registry = SystemRegistry();
  // A registry file or sysfs root named by the environment that cannot be read would
  // otherwise look like "no handset connected".
  if (const std::string problem = registry->Problem(); !problem.empty()) {
    std::fprintf(stderr, "qv-upgrader-cli: %s\n", problem.c_str());
  }
  if (options->list) {
    const std::vector<std::string> lines = cli::CandidateLines(*registry);
    if (lines.empty()) {
      std::fprintf(stderr,
                   "qv-upgrader-cli: no candidate port: no USB-serial cable of the handset's "
                   "kind and no handset on its own USB modem port is connected (or its driver "
                   "is not loaded)\n");
      return 1;
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
  }

  cli::Options opts = *options;
  std::error_code ec;
  if (!opts.image.empty()) {
    const auto absolute = std::filesystem::absolute(opts.image, ec);
    if (!ec) opts.image = absolute.string();
  }

  // A report that could not be written at the end is found out now, before a byte goes
  // to a handset, as a log file that cannot be written is.
  if (!opts.report_file.empty()) {
    if (const std::string problem = cli::ReportPathProblem(opts.report_file); !problem.empty()) {
      std::fprintf(stderr, "qv-upgrader-cli: %s\n", problem.c_str());
      return 2;
    }
  }

  // A run that ends before its session began: the report says so, with why.
  auto ReportEarlyEnd = [&](EndResult result, const std::string& why) {
    if (opts.report_file.empty()) return;
    cli::RunReport report;
    report.result = EndResultWord(result);
    report.exit_code = 1;
    report.message = why;
    report.image_path = opts.image;
    report.started = started;
    report.ended = std::chrono::system_clock::now();
    WriteReport(opts.report_file, report);
  };

  // A mistyped path is said before any handset is looked for, in the words the session
  // would give.
  if (const UniqueFd image = opts.image.empty() ? UniqueFd() : OpenRegularFile(opts.image);
      !opts.image.empty() && !image) {
    const std::string why = ImageOpenFailureWords(opts.image, errno);
    std::fprintf(stderr, "%s\n", why.c_str());
    ReportEarlyEnd(EndResult::kRefused, why);
    return 1;
  }

  LogBook book;
  std::unique_ptr<LogFile> log_file;
  int log_id = 0;
  if (!opts.log_file.empty()) {
    log_file = std::make_unique<LogFile>(opts.log_file, LogFile::Mode::kReplace);
    if (!log_file->ok()) {
      std::fprintf(stderr, "qv-upgrader-cli: cannot write the log to %s: %s\n", opts.log_file.c_str(),
                   log_file->error().c_str());
      return 2;
    }
    log_id = book.Subscribe(*log_file);
  }

  Profile profile(Profile::DefaultPath());
  PosixSerialBackend serial;
  MessageLoop loop;
  PosixModemPortOpener modem_ports;
  cli::CliMainWindow window(loop, opts, *registry, modem_ports);
  SessionRecorder recorder;
  FileAdapterLocks adapter_locks;
  CUpgradeProc proc(WorkerServices{.front_end = window,
                                   .serial = serial,
                                   .log_book = book,
                                   .registry = registry.get(),
                                   .profile = &profile,
                                   .recorder = &recorder,
                                   .adapter_locks = &adapter_locks,
                                   .clock = &loop.clock()});
  window.AttachWorker(&proc);
  window.AttachRecorder(&recorder);
  // Watched once the window knows its worker, before the worker runs: the watch's thread
  // then sees the worker it is to stop, and a signal during a long read stops it.
  cli::SignalWatch signals([&window](int signo) { window.Interrupt(signo); });
  if (!opts.report_file.empty()) {
    // A report an earlier run left there must never stand for this one: until this run
    // replaces it at its end, it says that a run is under way (and a run killed outright
    // leaves it so, never the earlier run's result).
    cli::RunReport running;
    running.result = cli::kRunningResult;
    running.image_path = opts.image;
    running.started = started;
    WriteReport(opts.report_file, running);
  }
  if (const int error = proc.Start(); error != 0) {
    const std::string why = StrPrintf(
        "the upgrade's worker thread could not be started (%s): close other programs and try again",
        std::strerror(error));
    std::fprintf(stderr, "qv-upgrader-cli: %s\n", why.c_str());
    ReportEarlyEnd(EndResult::kFailed, why);
    if (log_file) book.Unsubscribe(log_id);
    return 1;
  }
  const int code = loop.Run();
  proc.Join();
  if (!opts.report_file.empty()) {
    cli::RunReport report;
    report.exit_code = code;
    report.message = window.verdict();
    const SessionReport last = recorder.Last();
    report.result = EndResultWord(window.end().result);
    report.handset_kind = window.handset_kind();
    report.modem_port = window.modem_port();
    report.image_path = opts.image;
    if (last.ended) report.session = last;
    if (opts.info && last.ended) report.verdict = last.verdict;
    if (window.upgrade_session()) {
      // --confirm: the upgrade is the run's session; the read after it is its confirmation.
      report.session = *window.upgrade_session();
      cli::RunReport::Confirmation c;
      c.confirmed = window.confirmed();
      if (const auto& after = window.read_back()) {
        c.port = after->port;
        c.hardware = after->handset_hardware;
        c.stack = after->handset_stack;
        c.mmi = after->handset_mmi;
      }
      report.confirmation = c;
    }
    report.started = started;
    report.ended = std::chrono::system_clock::now();
    WriteReport(opts.report_file, report);
  }
  if (log_file) book.Unsubscribe(log_id);
  return code;
}
