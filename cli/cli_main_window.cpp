#include "cli/cli_main_window.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli/signal_watch.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "res/string_table.h"

namespace qv::cli {
namespace {

// Messages of the window to itself.
constexpr UINT kPortError = WM_QV_PORT_ERROR;  // why a port could not be used is waiting
// A signal to act on (wparam: its number).
constexpr UINT kInterrupt = WM_QV_INTERRUPT;
// Watches the modem procedure's thread.
// --confirm: the next read of the handset's versions after its restart.
constexpr UINT kConfirmRetry = 78;
// The modem path ends the program (wparam: the exit status).
constexpr UINT kModemExit = WM_QV_MODEM_EXIT;


std::string Text(LPARAM id) {
  const std::string_view text = LoadString(static_cast<int>(id));
  return text.empty() ? std::string(LoadString(168)) : std::string(text);
}

}  // namespace

CliMainWindow::CliMainWindow(MessageLoop& loop, Options options, Registry& registry,
                             ModemPortOpener& modem_ports)
    : Window(loop),
      options_(std::move(options)),
      display_(stdout),
      modem_link_(registry, modem_ports, SystemClock(), this),
      modem_(modem_link_, *this, SystemClock()),
      driver_(*this, DriverSetup{options_.image,
                                 (options_.downgrade ? OPTION_DOWNGRADE : 0) |
                                     (options_.force_bootloader ? OPTION_FORCED_BOOTLOADER : 0) |
                                     (options_.info ? OPTION_INFO_ONLY : 0) |
                                     (options_.confirm ? OPTION_CONFIRM : 0),
                                 options_.dev, !options_.port.empty(), options_.answer}) {}

CliMainWindow::~CliMainWindow() {
  // The modem procedure's thread works on this window's members: it is stopped and
  // joined before any of them goes. (Normally it has ended before the run's end.)
  modem_.RequestStop();
  modem_.Join();
  DestroyWindow();
}

void CliMainWindow::PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  PostMessage(hwnd(), msg, wparam, lparam);
}

LRESULT CliMainWindow::SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendMessage(hwnd(), msg, wparam, lparam);
}

std::optional<PortSetupChoice> CliMainWindow::RunPortSetupDialog() {
  if (options_.port.empty()) return std::nullopt;
  return PortSetupChoice{options_.port, std::to_string(options_.baud)};
}

void CliMainWindow::ShowMessageBox(const std::string& text, const std::string&, BoxIcon) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void CliMainWindow::ShowDetachedMessageBox(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void CliMainWindow::Box(const std::string& text) {
  shown_.push_back(text);
  display_.Line(text);
}

LRESULT CliMainWindow::WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_USER_WORKER_READY:
      OnWorkerReady();
      return 0;
    case WM_USER_STATIC_LOG_CTRL:
      // The handset took the upgrade command ("+START"): what the session showed before
      // was a warning. (Not at the progress set-up: with a port chosen by hand that is
      // posted before the port is even opened, and the connection's failure, sent, can
      // overtake it.)
      if (lparam == IDS_UPGRADE_IN_PROGRESS) SayWarnings(0);
      display_.Status(Text(lparam));
      return 0;
    case WM_USER_PROG_SETUP:
      if (confirming_) return 0;  // the read-back's search is the confirmation's wait
      if (lparam == UPGRADE_PART && options_.info) return 0;  // nothing is sent
      if (lparam == UPGRADE_PART) {
        display_.TransferStarted(static_cast<int>(wparam));
      } else {
        display_.SearchStarted(static_cast<int>(wparam) * 6);
      }
      return 0;
    case WM_USER_PROG_PROC:
      if (confirming_) return 0;
      display_.SearchAttempt(static_cast<int>(lparam));
      display_.SegmentsDone(static_cast<int>(lparam));
      return 0;
    case WM_USER_BTN_CTRL:
      OnButtons(lparam);
      return 1;
    case WM_USER_DEVICE_COUNT:
      return OnDeviceCount(static_cast<int>(wparam));
    case WM_USER_QUESTION:
      return OnQuestion(lparam);
    case WM_USER_PORT_SELECTED:
      display_.Line("port " + *reinterpret_cast<const std::string*>(wparam) + " at " +
                    std::to_string(*reinterpret_cast<const int*>(lparam)) + " baud");
      return 1;
    case WM_USER_END:
      return 0;  // the success; the end message that follows says it
    case WorkerDriver::kWorkerEnd:
      OnWorkerEnd();
      return 0;
    case kPortError:
      SayPortErrors();
      return 0;
    case kInterrupt:
      OnInterrupt(static_cast<int>(wparam));
      return 0;
    case WM_QV_START_MODEM:
      StartModemUpgrade();
      return 0;
    case kModemExit: {
      // The modem path's port took no settings: the program ends with the status given.
      if (!ended_) {
        Fail(199);
        exit_code_ = static_cast<int>(wparam);
      }
      return 0;
    }
    case WM_USER_THREAD_END:
      if (!ended_) {
        // The worker went without an end of a session (it was idle when told to stop,
        // or it could not go on).
        Conclude(interrupted_ != 0
                     ? SessionEnding{EndResult::kInterrupted, 0, kInterruptedText, {}}
                     : SessionEnding{EndResult::kFailed, 0, Text(199), {}});
      }
      loop().Quit(exit_code_);
      return 0;
    case WM_TIMER:
      if (wparam == kConfirmRetry) {
        KillTimer(kConfirmRetry);
        if (!ended_ && interrupt_requested_ == 0) driver_.StartReadBack();
        return 0;
      }
      return 0;
    case WM_QV_MODEM_ENDED:
      if (modem_watched_) {
        modem_watched_ = false;
        modem_.Join();
        // The procedure's own account; a success stands also when a signal came after
        // it had completed.
        Conclude(modem_.ending());
      }
      return 0;
    default:
      return 0;
  }
}

void CliMainWindow::OnWorkerReady() {
  if (proc_ == nullptr || proc_->worker_object() == nullptr) return;
  if (interrupted_ != 0) {  // stopped before the worker was there
    Conclude({EndResult::kInterrupted, 0, kInterruptedText, {}});
    return;
  }
  // With a port chosen by hand the upgrade starts at once; otherwise handsets on their
  // own USB modem port are looked for first, as at start-up, then the device check.
  driver_.Begin(false);
  if (options_.port.empty()) {
    modem_link_.start_up_modem_search();
    if (modem_link_.port_unusable()) return;  // the program is ending
    if (interrupt_requested_ != 0) return;    // the signal's end follows on the loop
    driver_.StartDeviceCheck();
  }
}

void CliMainWindow::ModemThreadEnded() {
  // On the procedure's thread: its end is concluded on the loop.
  PostMessage(hwnd(), WM_QV_MODEM_ENDED, 0, 0);
}

void CliMainWindow::StartModemUpgrade() {
  // A signal's end follows on the loop: nothing more is begun.
  auto interrupted = [&] { return interrupt_requested_ != 0; };
  if (ended_ || interrupted()) return;
  display_.Line("Marlune QV found on its USB modem port " + modem_link_.modem_port_path);
  // The options of the regular procedure's version policy have no part here.
  if (options_.downgrade) {
    std::fprintf(stderr,
                 "qv-upgrader-cli: --downgrade does not apply to a handset on its USB modem port; "
                 "ignored\n");
  }
  if (options_.force_bootloader) {
    std::fprintf(stderr,
                 "qv-upgrader-cli: --force-bootloader does not apply to a handset on its USB modem "
                 "port; ignored\n");
  }
  modem_.modem_open(options_.image);
  if (modem_link_.port_unusable() || interrupted()) return;  // the program is ending
  // OPEN refused the image, or disabled START: the handset's software must not be
  // replaced by this image.
  if (!modem_.state().modem_file_accepted || !start_enabled_) {
    std::string why;
    {
      std::lock_guard lock(output_);
      why = shown_.empty() ? Text(modem_.state().modem_file_accepted ? 199 : 57352) : shown_.back();
    }
    return Conclude({EndResult::kRefused, 0, why, {}});
  }
  modem_.modem_start(options_.image);
  // Started, even by a hair after a signal: its thread posts its end.
  if (modem_.running()) {
    modem_watched_ = true;
    return;
  }
  if (modem_link_.port_unusable() || interrupted()) return;
  Conclude(modem_.ending());  // it ended before its thread: declined, refused, no thread
}

void CliMainWindow::SetStatusText(const std::string& text) {
  std::lock_guard lock(output_);
  last_status_ = text;
  display_.Status(text);
}

void CliMainWindow::SetProgress(int position) {
  progress_ = position;
}

void CliMainWindow::SetProgressText(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(output_);
  display_.Line("  " + text);
}

void CliMainWindow::Message(const std::string& text, const std::string&, BoxIcon) {
  std::lock_guard lock(output_);
  Box(text);
}

bool CliMainWindow::AskOkCancel(const std::string& text) {
  std::lock_guard lock(output_);
  return Ask(text);
}

std::optional<std::string> CliMainWindow::PrepareModemImage(const std::string& path) {
  CUpgradeWorker* worker = proc_ ? proc_->worker_object() : nullptr;
  if (worker == nullptr) return std::nullopt;
  return worker->image_store().OpenModemImage(path);
}

LRESULT CliMainWindow::OnDeviceCount(int count) {
  if (ended_ || interrupt_requested_ != 0) return 0;  // nothing more is begun
  if (confirming_) return 0;  // the read-back searches the upgraded handset alone
  const int total = modem_link_.modem_handset_count + count;
  if (total == 1 && modem_link_.modem_handset_count == 1 && options_.info) {
    Conclude({EndResult::kInfo, 0,
              "Marlune QV found on its USB modem port " + modem_link_.modem_port_path +
                  ": its versions are read there only by its own upgrade; nothing was sent",
              {}});
    return 0;
  }
  if (total == 1 && modem_link_.modem_handset_count == 1) {
    // The worker has to finish its check before OPEN may use it.
    PostMessage(hwnd(), WM_QV_START_MODEM, 0, 0);
    return 0;
  }
  count = total;
  if (count == 1) {
    display_.Line("Marlune QV found");
    driver_.StartUpgrade();
    return 1;
  }
  // The main window's answer: none or several handsets on both kinds of port.
  if (count == 0) {
    Conclude({EndResult::kNoHandset, 0, Text(57358),
              recorder_ != nullptr ? recorder_->Last().port_error : std::string()});
  } else {
    Conclude({EndResult::kFailed, 0, Text(143), {}});
  }
  return 0;
}

void CliMainWindow::OnSessionEnd(const SessionEnding& end) { driver_.Deliver(end); }

void CliMainWindow::OnPortError(const std::string& words) {
  {
    std::lock_guard lock(worker_end_mu_);
    port_errors_waiting_.push_back(words);
  }
  // Said on this window's thread, which owns the progress display.
  PostMessage(hwnd(), kPortError, 0, 0);
}

void CliMainWindow::SayPortErrors() {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(worker_end_mu_);
    waiting.swap(port_errors_waiting_);
  }
  // While a handset restarts after its upgrade, its port is expected to be gone for a
  // while: the confirmation's own verdict says what matters.
  if (confirming_) return;
  std::lock_guard lock(output_);
  for (const std::string& words : waiting) {
    if (std::find(port_errors_said_.begin(), port_errors_said_.end(), words) != port_errors_said_.end()) {
      continue;
    }
    port_errors_said_.push_back(words);
    display_.FinishLine();
    std::fprintf(stderr, "%s\n", words.c_str());
  }
  std::fflush(stderr);
}

void CliMainWindow::OnWorkerEnd() {
  const std::optional<SessionEnding> end = driver_.TakeEnd();
  if (!end) return;
  if (confirming_) return OnReadBackEnd(*end);
  // A device check's count decides, with the handsets on modem ports; its end matters
  // only when it was told to stop.
  if (!driver_.upgrade_started() && end->result != EndResult::kInterrupted) return;
  Conclude(*end);
}

void CliMainWindow::Conclude(SessionEnding end) {
  if (ended_ || confirming_) return;
  const int signo = interrupted_ != 0 ? interrupted_ : interrupt_requested_.load();
  // A "no" to a question that a signal cut short was the stop's, not the user's.
  end = AfterStop(std::move(end), signo != 0, kInterruptedText);
  if (end.reason.empty()) end.reason = Text(199);
  end_ = end;
  verdict_ = end.reason;
  SayPortErrors();  // what the session met comes before its verdict
  SayWarnings(end.string);
  {
    std::lock_guard lock(output_);  // the modem procedure's thread writes there too
    display_.FinishLine();
    if (end.result == EndResult::kUpgraded) {
      display_.Line(end.reason);
    } else if (end.result == EndResult::kInfo) {
      SayInfo(end);
    } else {
      std::fprintf(stderr, "%s\n", end.reason.c_str());
      // Why the port could not be used, unless it was said as the session met it.
      if (!end.port_error.empty() &&
          std::find(port_errors_said_.begin(), port_errors_said_.end(), end.port_error) ==
              port_errors_said_.end()) {
        std::fprintf(stderr, "%s\n", end.port_error.c_str());
      }
      std::fflush(stderr);
    }
  }
  if (end.result == EndResult::kUpgraded && options_.confirm && signo == 0) {
    BeginConfirm();
  } else if (end.result == EndResult::kUpgraded || end.result == EndResult::kInfo) {
    Finish(0);
  } else if (end.result == EndResult::kInterrupted) {
    Finish(StopSignals::ExitStatusFor(signo != 0 ? signo : SIGINT));
  } else {
    Finish(1);
  }
}

void CliMainWindow::SayWarnings(int except) {
  for (const int string : unsettled_) {
    if (string != except) std::fprintf(stderr, "warning: %s\n", Text(string).c_str());
  }
  unsettled_.clear();
}

void CliMainWindow::OnButtons(LPARAM string) {
  if (string == 0) return;
  // During the upgrade a box is why it ended or a warning, said at its end; before it
  // (the device check) and after it, it is shown as it comes.
  if (driver_.upgrade_started() && !ended_) {
    unsettled_.push_back(static_cast<int>(string));
  } else {
    Box(Text(string));
  }
}

LRESULT CliMainWindow::OnQuestion(LPARAM string) {
  return Ask(Text(string)) ? IDYES : IDNO;
}

bool CliMainWindow::Ask(const std::string& text) { return Answer(text); }

bool CliMainWindow::Answer(const std::string& text) {
  display_.Line(text);
  if (const std::optional<bool> given = driver_.Answer()) {
    display_.Line(*given ? "  (--yes)" : "  (--no)");
    return *given;
  }
  if (isatty(STDIN_FILENO) == 0) {
    // Nobody to ask: said, so that a script's "failed" is not a mystery.
    std::fprintf(stderr,
                 "qv-upgrader-cli: no answer can be read (standard input is not a terminal): "
                 "taken as no; --yes or --no gives the answer\n");
    return false;
  }
  std::printf("  [y/N] ");
  std::fflush(stdout);
  // A signal while the question waits counts as "no"; the end follows on the loop.
  for (;;) {
    if (interrupt_requested_ != 0) return false;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 100) > 0) break;
  }
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

const char* CliMainWindow::handset_kind() const {
  if (modem_link_.modem_handset_count == 1) return "modem";
  return driver_.upgrade_started() ? "serial" : "";
}

void CliMainWindow::ExitProgram(int status) {
  PostMessage(hwnd(), kModemExit, static_cast<WPARAM>(status), 0);
}

void CliMainWindow::Fail(int fallback) {
  std::string why;
  {
    std::lock_guard lock(output_);
    why = shown_.empty() ? Text(fallback) : shown_.back();
  }
  Conclude({EndResult::kFailed, 0, why, {}});
}

void CliMainWindow::Interrupt(int signo) {
  interrupt_requested_ = signo;
  // An image being read (a large archive at START on the worker's thread, or unpacked
  // for the modem path on this window's) is left at the next entry or chunk.
  if (proc_ != nullptr) proc_->RequestStop();
  // The modem path may be busy on the main loop's thread (the start-up search, OPEN,
  // START) or on its own: told here, it sends nothing more and its pauses end, so the
  // loop gets to the signal at once. Once the run has ended there is nothing to stop.
  modem_link_.RequestStop();
  PostMessage(hwnd(), kInterrupt, static_cast<WPARAM>(signo), 0);
}

void CliMainWindow::OnInterrupt(int signo) {
  if (interrupted_ != 0) return;  // already ending in order
  // The run has its result (the handset confirmed, or the verdict was given): a signal
  // now changes nothing of it.
  if (ended_) return;
  interrupted_ = signo;
  if (confirming_) {
    // The upgrade stands; only its confirmation is cut short.
    KillTimer(kConfirmRetry);
    return EndConfirm(EndResult::kInterrupted, kConfirmInterrupted, StopSignals::ExitStatusFor(signo));
  }
  // Before the worker is there OnWorkerReady ends the run; the modem procedure, stopped
  // before its next step or block (Interrupt told it), is ended by its watch once its
  // thread has ended, with its own account.
  if (proc_ == nullptr || proc_->worker() == 0 || modem_watched_) return;
  // The worker ends a running session in order on WM_CLOSE (the port closed) and says
  // how it ended: interrupted, or upgraded when the handset confirmed just before. An
  // idle worker just ends.
  driver_.CloseWorker();
}

void CliMainWindow::SayInfo(const SessionEnding& end) {
  // Standard output only: a script reads the versions and the verdict from there.
  const SessionReport last = recorder_ != nullptr ? recorder_->Last() : SessionReport{};
  if (last.handset_hardware.empty() && last.handset_mmi.empty() && last.handset_stack.empty()) {
    display_.Line(end.reason);
    return;
  }
  display_.Line("Marlune QV on " + last.port + ": " + end.reason);
  display_.Line("  hardware: " + last.handset_hardware);
  display_.Line("  stack:    " + last.handset_stack);
  display_.Line("  MMI:      " + last.handset_mmi);
  if (!last.verdict.empty()) {
    display_.Line(last.verdict);
    verdict_ = last.verdict;
  }
}

void CliMainWindow::BeginConfirm() {
  confirming_ = true;
  if (recorder_ != nullptr) upgrade_session_ = recorder_->Last();
  confirm_deadline_ms_ = loop().clock().NowMs() + kConfirmBoundS * 1000;
  std::lock_guard lock(output_);
  display_.Line(kConfirmWaiting);
  SetTimer(kConfirmRetry, kConfirmPauseMs);
}

void CliMainWindow::RetryConfirm() {
  if (loop().clock().NowMs() + kConfirmPauseMs > confirm_deadline_ms_) {
    return EndConfirm(EndResult::kNotConfirmed, kConfirmNoAnswer, 1);
  }
  SetTimer(kConfirmRetry, kConfirmPauseMs);
}

void CliMainWindow::OnReadBackEnd(const SessionEnding& end) {
  if (ended_) return;
  if (end.result == EndResult::kInterrupted) {
    return EndConfirm(EndResult::kInterrupted, kConfirmInterrupted,
                      StopSignals::ExitStatusFor(interrupted_ != 0 ? interrupted_ : SIGINT));
  }
  if (end.result != EndResult::kInfo) return RetryConfirm();  // not back yet
  read_back_ = recorder_ != nullptr ? recorder_->Last() : SessionReport{};
  const Confirmation found = Confirm(end, *read_back_);
  confirmed_ = found.confirmed;
  EndConfirm(found.confirmed ? EndResult::kUpgraded : EndResult::kNotConfirmed, found.words,
             found.confirmed ? 0 : 1);
}

void CliMainWindow::EndConfirm(EndResult result, const std::string& words, int code) {
  confirming_ = false;
  verdict_ = words;
  // The run's result is the confirmation's: its report says what the station's would.
  end_.result = result;
  end_.reason = words;
  {
    std::lock_guard lock(output_);
    display_.FinishLine();
    if (code == 0) {
      display_.Line(words);
    } else {
      std::fprintf(stderr, "%s\n", words.c_str());
      std::fflush(stderr);
    }
  }
  Finish(code);
}

void CliMainWindow::Finish(int code) {
  if (ended_) return;
  ended_ = true;
  exit_code_ = code;
  if (proc_ != nullptr && proc_->worker() != 0) {
    driver_.CloseWorker();
  } else {
    loop().Quit(code);
  }
}

}  // namespace qv::cli
