// The main window's side of the upgrade without a display: it answers the worker's
// messages from the command line's options, shows status and progress on the
// terminal, prints every box the main window would show, and decides the exit code.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/progress_display.h"
#include "modem/modem_host.h"
#include "modem/modem_link.h"
#include "modem/modem_procedure.h"
#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "session/session_report.h"
#include "session/upgrade_proc.h"
#include "station/worker_driver.h"

namespace qv::cli {

class CliMainWindow final : public Window, public FrontEnd, public ModemHost {
 public:
  CliMainWindow(MessageLoop& loop, Options options, Registry& registry, ModemPortOpener& modem_ports);
  ~CliMainWindow() override;

  void AttachWorker(CUpgradeProc* proc) {
    proc_ = proc;
    driver_.Attach(proc);
  }
  // Where the sessions' ends are recorded: a port error is said with the verdict.
  void AttachRecorder(const SessionRecorder* recorder) { recorder_ = recorder; }
  // A signal asks the program to stop; from any thread. The session is ended in order
  // on the main loop and the program exits with 128 + the signal's number.
  void Interrupt(int signo);
  int exit_code() const { return exit_code_; }
  // For the run's report, once the loop has ended: the text the run ended with, and
  // which kind of handset was found.
  const std::string& verdict() const { return verdict_; }
  // How the run ended, as the session (or the modem procedure, or the device check)
  // said; its result word is the report's.
  const SessionEnding& end() const { return end_; }
  const char* handset_kind() const;
  const std::string& modem_port() const { return modem_link_.modem_port_path; }
  // --confirm: the upgrade's own session (the last one the recorder holds is the read
  // after it), and the read after it once it answered.
  const std::optional<SessionReport>& upgrade_session() const { return upgrade_session_; }
  const std::optional<SessionReport>& read_back() const { return read_back_; }
  bool confirmed() const { return confirmed_; }

  // FrontEnd (called on the worker's thread)
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  std::optional<PortSetupChoice> RunPortSetupDialog() override;
  void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void ShowDetachedMessageBox(const std::string& text, const std::string& caption) override;
  void SetLogWindowVisible(bool) override {}
  void OnSessionEnd(const SessionEnding& end) override;
  void OnPortError(const std::string& words) override;
  void SayPortErrors();

  // ModemHost (called on the modem procedure's thread too)
  void SetStatusText(const std::string& text) override;
  void SetProgressRange(int, int) override {}
  void SetProgress(int position) override;
  int ProgressPosition() const override { return progress_; }
  void SetProgressText(const std::string& text) override;
  void SetProgressColour(std::uint32_t) override {}
  void EnableStartOpen(bool) override {}
  void EnableStart(bool enable) override { start_enabled_ = enable; }
  void EnableControls(bool) override {}
  void Message(const std::string& text, const std::string& caption, BoxIcon icon) override;
  bool AskOkCancel(const std::string& text) override;
  int EndDialog() override { return 2; }
  void RequestClose() override {}
  void ExitProgram(int status) override;
  void MarkStarted() override {}
  void DataToCtrl() override {}
  std::optional<std::string> PrepareModemImage(const std::string& path) override;
  bool automatic_mode() const override { return false; }
  void set_automatic_mode(bool) override {}
  void ModemThreadEnded() override;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void OnWorkerReady();
  LRESULT OnDeviceCount(int count);
  void OnButtons(LPARAM string);
  LRESULT OnQuestion(LPARAM string);
  // The worker's end message has arrived.
  void OnWorkerEnd();
  // The run's end: said where the user looks (a success on standard output, anything
  // else on standard error with the port error that decided it), then the program ends
  // with the status for it.
  void Conclude(SessionEnding end);
  // Boxes the session showed on its way that were not why it ended (`except`): warnings.
  void SayWarnings(int except);
  void Box(const std::string& text);
  void Finish(int code);
  // The modem path ends as failed: the last box shown (or `fallback`) are its words.
  void Fail(int fallback);
  void StartModemUpgrade();
  bool Ask(const std::string& text);
  bool Answer(const std::string& text);
  void OnInterrupt(int signo);
  // The info session's end on the terminal: the handset's versions and the verdict.
  void SayInfo(const SessionEnding& end);
  // --confirm, after the upgrade was said: the handset's versions read again, retried
  // until it answers or the bound has passed.
  void BeginConfirm();
  void RetryConfirm();
  void OnReadBackEnd(const SessionEnding& end);
  void EndConfirm(EndResult result, const std::string& words, int code);

  Options options_;
  ProgressDisplay display_;
  std::mutex output_;
  ModemLink modem_link_;
  ModemProcedure modem_;
  std::atomic<int> progress_{0};
  std::atomic<bool> start_enabled_{false};  // START as OPEN left it
  CUpgradeProc* proc_ = nullptr;
  WorkerDriver driver_;
  const SessionRecorder* recorder_ = nullptr;
  std::vector<std::string> shown_;  // box texts of the modem path, for its failure message
  // Strings the worker asked to show during the upgrade: why it ended, or warnings when
  // the session went on after them.
  std::vector<int> unsettled_;
  std::string verdict_;
  std::vector<std::string> port_errors_said_;  // under output_
  std::vector<std::string> port_errors_waiting_;  // from the worker's thread, under worker_end_mu_
  SessionEnding end_{EndResult::kFailed, 0, "", {}};
  std::mutex worker_end_mu_;  // for the port errors waiting
  std::string last_status_;  // of the modem procedure
  bool modem_watched_ = false;  // the modem procedure's thread runs; its end is awaited
  bool ended_ = false;
  int exit_code_ = 1;
  std::atomic<int> interrupt_requested_{0};  // set from the signal watch's thread
  int interrupted_ = 0;                      // the signal being acted on
  bool confirming_ = false;
  std::int64_t confirm_deadline_ms_ = 0;  // on the loop's clock
  std::optional<SessionReport> upgrade_session_;
  std::optional<SessionReport> read_back_;
  bool confirmed_ = false;
};

}  // namespace qv::cli
