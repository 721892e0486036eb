// qv-upgrader-cli: upgrades a Marlune QV handset from the command line.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/cli_main_window.h"
#include "cli/cli_options.h"
#include "cli/signal_watch.h"
#include "log/log_book.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "modem/modem_port.h"
#include "serial/port_discovery.h"
#include "serial/posix_serial_backend.h"
#include "session/upgrade_proc.h"

namespace {

// Writes the log lines to a file as the log window shows them.
class LogFile final : public qv::LogObserver {
 public:
  explicit LogFile(const std::string& path) : out_(path, std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  void OnLogLine(const qv::LogLine& line) override {
    out_ << line.text;
    out_.flush();
  }

 private:
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  // A reader that went away (`| head`) shows as failed writes, never ends an upgrade.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  const auto options = cli::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "qv-upgrader-cli: %s\n%s", error.c_str(), cli::kUsage);
    return 2;
  }

  auto registry = SystemRegistry();
  if (options->list) {
    PortDiscovery discovery(*registry, LogSink());
    discovery.SearchComPorts();
    for (const auto& p : discovery.m_portList) std::printf("%s\n", p.strPort.c_str());
    return 0;
  }

  cli::Options opts = *options;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(opts.image, ec);
  if (!ec) opts.image = absolute.string();

  LogBook book;
  std::unique_ptr<LogFile> log_file;
  int log_id = 0;
  if (!opts.log_file.empty()) {
    log_file = std::make_unique<LogFile>(opts.log_file);
    if (!log_file->ok()) {
      std::fprintf(stderr, "qv-upgrader-cli: cannot write the log to %s\n", opts.log_file.c_str());
      return 2;
    }
    log_id = book.Subscribe(*log_file);
  }

  Profile profile(Profile::DefaultPath());
  PosixSerialBackend serial;
  MessageLoop loop;
  PosixModemPortOpener modem_ports;
  cli::CliMainWindow window(loop, opts, *registry, modem_ports);
  cli::SignalWatch signals([&window](int signo) { window.Interrupt(signo); });
  CUpgradeProc proc(WorkerServices{window, serial, book, registry.get(), &profile});
  window.AttachWorker(&proc);
  proc.Start();
  const int code = loop.Run();
  proc.Join();
  if (log_file) book.Unsubscribe(log_id);
  return code;
}
