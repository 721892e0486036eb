#include "cli/cli_main_window.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/signal_watch.h"
#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "res/string_table.h"

namespace qv::cli {
namespace {

// Messages of the window to itself.
constexpr UINT kConfirmEnd = WM_USER + 900;
constexpr UINT kDecide = WM_USER + 901;
// A signal to act on (wparam: its number).
constexpr UINT kInterrupt = WM_USER + 905;
// Watches the modem procedure's thread.
constexpr UINT kModemWatch = 77;
// The modem path ends the program (wparam: the exit status).
constexpr UINT kModemExit = WM_USER + 906;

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
      modem_(modem_link_, *this, SystemClock()) {}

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
      display_.Status(Text(lparam));
      return 0;
    case WM_USER_PROG_SETUP:
      if (lparam == UPGRADE_PART) {
        display_.TransferStarted(static_cast<int>(wparam));
      } else {
        display_.SearchStarted(static_cast<int>(wparam) * 6);
      }
      return 0;
    case WM_USER_PROG_PROC:
      display_.SearchAttempt(static_cast<int>(lparam));
      display_.SegmentsDone(static_cast<int>(lparam));
      return 0;
    case WM_USER_BTN_CTRL:
      OnButtons(wparam, lparam);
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
      succeeded_ = true;
      verdict_ = Text(IDS_UPGRADE_COMPLETE_2);
      display_.Line(verdict_);
      Finish(0);
      if (interrupted_ != 0) exit_code_ = 0;  // the handset confirmed it just before
      return 0;
    case kInterrupt:
      OnInterrupt(static_cast<int>(wparam));
      return 0;
    case kConfirmEnd: {
      // Buttons coming back do not end a session: a refusal that --downgrade overrides
      // gives them back too while the upgrade goes on. The worker says whether it is
      // over; its answer comes after the handler that was running (a success posts its
      // WM_USER_END there), so kDecide finds that message handled.
      const bool idle = proc_ == nullptr || SendMessage(proc_->worker(), WM_USER_IS_IDLE, 0, 0) != 0;
      if (idle) {
        PostMessage(hwnd(), kDecide, 0, 0);
      } else {
        for (const std::string& text : unsettled_) {
          std::fprintf(stderr, "warning: %s\n", text.c_str());
        }
        unsettled_.clear();
      }
      return 0;
    }
    case WM_USER + 904:
      StartModemUpgrade();
      return 0;
    case kModemExit:
      Fail(static_cast<int>(wparam), 199);
      return 0;
    case kDecide:
      if (!succeeded_ && !ended_) {
        // A text already printed as a warning was not why the session ended.
        std::string why = unsettled_.empty() ? Text(199) : unsettled_.back();
        // A refusal that showed no text of its own, or only a box that does not say
        // why, is still said in words.
        const bool box_says_why = !unsettled_.empty() && !IsRefusalText(unsettled_.back());
        if (!box_says_why && recorder_ != nullptr && recorder_->Last().ended &&
            !recorder_->Last().refusal.empty()) {
          why = recorder_->Last().refusal;
        }
        verdict_ = why;
        SayVerdict(why);
        Finish(1);
      }
      return 0;
    case WM_USER_THREAD_END:
      loop().Quit(exit_code_);
      return 0;
    case WM_TIMER:
      if (wparam == kModemWatch && !modem_.running()) {
        KillTimer(kModemWatch);
        modem_watched_ = false;
        if (modem_.Join() == 0) {
          {
            std::lock_guard lock(output_);
            verdict_ = last_status_;
          }
          Finish(0);  // also when a signal came after it had completed
        } else if (interrupted_ != 0) {
          // Stopped on the signal. When that left the handset in its download mode,
          // the procedure said so: it is the run's last word, where the user looks.
          {
            std::lock_guard lock(output_);
            if (!shown_.empty() && shown_.back() == kStoppedInDownloadMode) {
              verdict_ = shown_.back();
              std::fprintf(stderr, "%s\n", verdict_.c_str());
            }
          }
          Finish(StopSignals::ExitStatusFor(interrupted_));
        } else {
          Fail(1, 199);
        }
      }
      return 0;
    default:
      return 0;
  }
}

void CliMainWindow::OnWorkerReady() {
  if (proc_ == nullptr || proc_->worker_object() == nullptr) return;
  if (interrupted_ != 0) {  // stopped before the worker was there
    Finish(exit_code_);
    return;
  }
  const Hwnd worker = proc_->worker();
  // The path goes into the worker's image record directly, as OPEN does.
  proc_->worker_object()->image().path = options_.image;
  if (options_.dev) PostMessage(worker, WM_USER_DEV_MODE, 0, DEV_MODE_ON);
  if (!options_.port.empty()) {
    PostMessage(worker, WM_USER_PORT_SETUP, 0, 0);
    const LPARAM bits = (options_.downgrade ? OPTION_DOWNGRADE : 0) |
                        (options_.force_bootloader ? OPTION_FORCED_BOOTLOADER : 0);
    PostMessage(worker, WM_USER_START_UPGRADE, 0, bits);
    upgrade_started_ = true;
  } else {
    // Handsets on their own USB modem port are looked for first, as at start-up.
    modem_link_.start_up_modem_search();
    if (modem_link_.port_unusable()) return;  // the program is ending
    if (interrupt_requested_ != 0) return;    // the signal's end follows on the loop
    PostMessage(worker, WM_USER_START_DEVICE_CHECK, 0, 0);
  }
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
  if (!modem_.state().modem_file_accepted) return Fail(1, 57352);
  // OPEN disabled START: the handset's software must not be replaced by this image.
  if (!start_enabled_) return Fail(1, 199);
  modem_.modem_start(options_.image);
  // Started, even by a hair after a signal: the watch sees it end.
  if (modem_.running()) {
    SetTimer(kModemWatch, 100);
    modem_watched_ = true;
    return;
  }
  if (modem_link_.port_unusable() || interrupted()) return;
  Fail(1, 199);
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
  const int total = modem_link_.modem_handset_count + count;
  if (total == 1 && modem_link_.modem_handset_count == 1) {
    // The worker has to finish its check before OPEN may use it.
    PostMessage(hwnd(), WM_USER + 904, 0, 0);
    return 0;
  }
  count = total;
  if (count == 1) {
    display_.Line("Marlune QV found");
    const LPARAM bits = (options_.downgrade ? OPTION_DOWNGRADE : 0) |
                        (options_.force_bootloader ? OPTION_FORCED_BOOTLOADER : 0);
    PostMessage(proc_->worker(), WM_USER_START_UPGRADE, 0, bits);
    upgrade_started_ = true;
    return 1;
  }
  const std::string text = Text(count == 0 ? 57358 : 143);
  verdict_ = text;
  SayVerdict(text);
  Finish(1);
  return 0;
}

void CliMainWindow::SayVerdict(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (recorder_ == nullptr) return;
  const std::string port_error = recorder_->Last().port_error;
  if (!port_error.empty()) std::fprintf(stderr, "%s\n", port_error.c_str());
}

void CliMainWindow::OnButtons(WPARAM enable, LPARAM string) {
  if (!upgrade_started_ || ended_) {
    if (string != 0) Box(Text(string));
    // A device check that gives the buttons back without counting handsets is over
    // all the same: the worker's idle answer decides, as after an upgrade.
    if (!upgrade_started_ && !ended_ && enable == BTN_ENABLE) PostMessage(hwnd(), kConfirmEnd, 0, 0);
    return;
  }
  if (string != 0) unsettled_.push_back(Text(string));
  if (enable == BTN_ENABLE || string != 0) PostMessage(hwnd(), kConfirmEnd, 0, 0);
}

LRESULT CliMainWindow::OnQuestion(LPARAM string) {
  return Ask(Text(string)) ? IDYES : IDNO;
}

bool CliMainWindow::Ask(const std::string& text) {
  const bool yes = Answer(text);
  // A signal at the question is no answer: the run is interrupted, not declined.
  if (!yes && interrupt_requested_ == 0) declined_ = true;
  return yes;
}

bool CliMainWindow::Answer(const std::string& text) {
  display_.Line(text);
  if (options_.answer) {
    display_.Line(*options_.answer ? "  (--yes)" : "  (--no)");
    return *options_.answer;
  }
  if (isatty(STDIN_FILENO) == 0) return false;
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
  return upgrade_started_ ? "serial" : "";
}

void CliMainWindow::ExitProgram(int status) {
  PostMessage(hwnd(), kModemExit, static_cast<WPARAM>(status), 0);
}

void CliMainWindow::Fail(int code, int fallback) {
  if (ended_) return;
  std::string why;
  {
    std::lock_guard lock(output_);
    why = shown_.empty() ? Text(fallback) : shown_.back();
  }
  verdict_ = why;
  std::fprintf(stderr, "%s\n", why.c_str());
  Finish(code);
}

void CliMainWindow::Interrupt(int signo) {
  interrupt_requested_ = signo;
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
  verdict_ = kInterruptedText;
  {
    std::lock_guard lock(output_);  // the modem procedure's thread writes there too
    display_.FinishLine();
    std::fprintf(stderr, "%s\n", kInterruptedText);
    std::fflush(stderr);
  }
  const int code = StopSignals::ExitStatusFor(signo);
  if (proc_ != nullptr && proc_->worker() == 0) {
    exit_code_ = code;  // OnWorkerReady ends it
    return;
  }
  if (modem_watched_) {
    // Stopped before its next step or block (Interrupt told it), or already ended:
    // the watch ends the run once its thread has ended, so nothing it uses goes
    // before, and says where the procedure left the handset.
    exit_code_ = code;
    return;
  }
  // The worker ends its session with Disconnect on WM_CLOSE: the port is closed.
  Finish(code);
  exit_code_ = code;
}

void CliMainWindow::Finish(int code) {
  if (ended_) return;
  ended_ = true;
  exit_code_ = code;
  if (proc_ != nullptr && proc_->worker() != 0) {
    PostMessage(proc_->worker(), WM_CLOSE, 0, 0);
  } else {
    loop().Quit(code);
  }
}

}  // namespace qv::cli
