#include "station/station_handset.h"

#include <cstdio>

#include "platform/messages.h"
#include "res/string_table.h"

namespace qv {
namespace {

// A station keeps only the latest lines of each handset in memory; the whole log goes
// to the handset's file when there is one.
constexpr std::size_t kLogBudget = 2000;
// The next read of the versions after the handset's restart (--confirm).
constexpr UINT kConfirmRetry = 81;

std::string Text(LPARAM id) {
  const std::string_view text = LoadString(static_cast<int>(id));
  return text.empty() ? std::string(LoadString(168)) : std::string(text);
}

}  // namespace

StationHandset::StationHandset(MessageLoop& loop, HandsetHost& host, const HandsetSetup& setup,
                               HandsetView view, std::unique_ptr<Registry> own_registry)
    : Window(loop),
      host_(host),
      own_registry_(std::move(own_registry)),
      setup_(setup),
      view_(std::move(view)),
      book_(CurrentLocalTime, kLogBudget),
      driver_(*this, DriverSetup{setup.image, setup.option_bits, setup.dev, false, setup.answer.value_or(false)}) {}

StationHandset::~StationHandset() {
  // Senders still waiting for this window get 0 from here on, so the worker cannot be
  // stuck on it while it is stopped and joined.
  DestroyWindow();
  proc_.reset();
  if (log_id_ >= 0) book_.Unsubscribe(log_id_);
}

bool StationHandset::Start() {
  if (!setup_.log_path.empty()) {
    log_file_ = std::make_unique<LogFile>(setup_.log_path, LogFile::Mode::kNew);
    if (!log_file_->ok()) {
      view_.reason = "cannot write the log to " + setup_.log_path + ": " + log_file_->error();
      return false;
    }
    log_id_ = book_.Subscribe(*log_file_);
  }
  const WorkerServices services{
      .front_end = *this,
      .serial = *setup_.serial,
      .log_book = book_,
      .registry = setup_.registry,
      .recorder = &recorder_,
      .adapter = view_.adapter,
      .image_share = setup_.image_share,
      .adapter_usb_path = view_.usb_path,
      .adapter_locks = setup_.adapter_locks,
      .clock = &loop().clock(),  // the station's: one time for all its sessions
  };
  proc_ = std::make_unique<CUpgradeProc>(services);
  driver_.Attach(proc_.get());
  if (const int error = proc_->Start(); error != 0) {
    view_.reason = "the session's worker thread could not be started: close other programs";
    driver_.Attach(nullptr);
    proc_.reset();
    return false;
  }
  return true;
}

void StationHandset::PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  PostMessage(hwnd(), msg, wparam, lparam);
}

LRESULT StationHandset::SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  return SendMessage(hwnd(), msg, wparam, lparam);
}

void StationHandset::OnSessionEnd(const SessionEnding& end) { driver_.Deliver(end); }

LRESULT StationHandset::WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_USER_WORKER_READY:
      OnWorkerReady();
      return 0;
    case WM_TIMER:
      if (wparam == kConfirmRetry) {
        KillTimer(kConfirmRetry);
        if (!ended_ && !interrupted_) driver_.StartReadBack();
      }
      return 0;
    case WM_USER_DEVICE_COUNT:
      return OnDeviceCount(static_cast<int>(wparam));
    case WM_USER_PROG_SETUP:
      if (lparam == UPGRADE_PART && !ended_ && !confirming_) {
        view_.state = HandsetState::kSending;
        view_.segments_total = static_cast<int>(wparam);
        view_.segments_done = 0;
        view_.sending_since = std::chrono::steady_clock::now();
        Changed();
      }
      return 0;
    case WM_USER_PROG_PROC:
      if (view_.state == HandsetState::kSending && !ended_) {
        view_.segments_done = static_cast<int>(lparam);
        Changed();
      }
      return 0;
    case WM_USER_BTN_CTRL:
      return 1;  // the end message says why a session ended
    case WM_USER_QUESTION:
      return driver_.Answer().value_or(false) ? IDYES : IDNO;
    case WM_USER_PORT_SELECTED:
      view_.port = *reinterpret_cast<const std::string*>(wparam);
      Changed();
      return 1;
    case WM_USER_END:
      return 0;  // the success; the end message that follows says it
    case WorkerDriver::kWorkerEnd:
      OnWorkerEnd();
      return 0;
    case WM_USER_THREAD_END:
      if (proc_ != nullptr) proc_->Join();
      if (!ended_) {
        // The worker went without the end of a session: it was idle when told to stop,
        // or it could not go on.
        if (confirming_) {
          End(HandsetState::kInterrupted, "interrupted", kConfirmInterrupted);
        } else if (interrupted_) {
          End(HandsetState::kInterrupted, "interrupted", kInterruptedText);
        } else {
          End(HandsetState::kFailed, "failed", Text(199));
        }
      }
      // A port where nobody answered, or that could not be taken, is checked again every
      // few seconds all day: only the first check's log is kept, not one file per check.
      if ((view_.state == HandsetState::kNoAnswer ||
           (view_.state == HandsetState::kNotTaken && !view_.held_elsewhere)) &&
          !setup_.keep_unanswered_log && log_file_) {
        book_.Unsubscribe(log_id_);
        log_id_ = -1;
        log_file_.reset();
        std::remove(setup_.log_path.c_str());
      }
      view_.ended_flag = true;
      view_.ended = std::chrono::system_clock::now();
      if (const SessionReport last = recorder_.Last(); last.ended) view_.session = last;
      if (upgrade_session_) {
        // The last session read the versions again: the upgrade's is the handset's own.
        view_.session = upgrade_session_;
      }
      if (view_.handset_mmi.empty()) view_.handset_mmi = recorder_.LiveHandsetMmi();
      host_.OnHandsetEnded(view_);
      return 0;
    default:
      return 0;
  }
}

void StationHandset::OnWorkerReady() {
  if (interrupted_ || ended_) {
    driver_.CloseWorker();
    return;
  }
  driver_.Begin();
}

LRESULT StationHandset::OnDeviceCount(int count) {
  if (ended_ || interrupted_) return 0;
  if (confirming_) return 0;  // the read-back searches the upgraded handset alone
  if (count == 1) {
    std::string why_not;
    if (host_.OnHandsetFound(view_, &why_not)) {
      view_.state = HandsetState::kTalking;
      Changed();
      driver_.StartUpgrade();
      return 1;
    }
    if (!why_not.empty()) {
      End(HandsetState::kNotTaken, "", why_not);
      return 0;
    }
  }
  const SessionReport check = recorder_.Last();
  if (check.held_by_upgrader != 0 || check.no_lock) {
    // Another upgrader on this machine has the handset: it is theirs. Or no lock could
    // be had: the row says what to mend, and the handset is left alone meanwhile.
    view_.held_elsewhere = check.held_by_upgrader != 0;
    End(HandsetState::kNotTaken, "", check.port_error);
    return 0;
  }
  // Why the port could not be probed, when that is known (no permission, say).
  End(HandsetState::kNoAnswer, "", check.port_error);
  return 0;
}

void StationHandset::OnWorkerEnd() {
  std::optional<SessionEnding> end = driver_.TakeEnd();
  // A device check's count decides whether there is a handset here.
  if (!end || !driver_.upgrade_started()) return;
  if (confirming_) return OnReadBackEnd(*end);
  // A "no" while the station was being stopped was the stop's.
  end = AfterStop(*end, interrupted_, kInterruptedText);
  if (end->result == EndResult::kUpgraded && setup_.confirm && !interrupted_) return BeginConfirm();
  HandsetState state = HandsetState::kFailed;
  switch (end->result) {
    case EndResult::kUpgraded: state = HandsetState::kUpgraded; break;
    case EndResult::kRefused:
    case EndResult::kDeclined: state = HandsetState::kRefused; break;
    case EndResult::kInterrupted: state = HandsetState::kInterrupted; break;
    case EndResult::kNoHandset: state = HandsetState::kNoAnswer; break;
    case EndResult::kFailed:
    case EndResult::kNotConfirmed: break;
    case EndResult::kInfo: {
      // The versions read, and what an upgrade with the image would do.
      const std::string verdict = recorder_.Last().verdict;
      return End(HandsetState::kInfo, EndResultWord(end->result),
                 verdict.empty() ? end->reason : end->reason + "; " + verdict);
    }
  }
  End(state, EndResultWord(end->result), end->reason);
}

void StationHandset::BeginConfirm() {
  confirming_ = true;
  upgrade_session_ = recorder_.Last();
  view_.confirm_asked = true;
  view_.state = HandsetState::kConfirming;
  view_.result = "";
  confirm_deadline_ms_ = loop().clock().NowMs() + kConfirmBoundS * 1000;
  Changed();
  SetTimer(kConfirmRetry, kConfirmPauseMs);
}

void StationHandset::RetryConfirm() {
  if (loop().clock().NowMs() + kConfirmPauseMs > confirm_deadline_ms_) {
    return End(HandsetState::kFailed, EndResultWord(EndResult::kNotConfirmed), kConfirmNoAnswer);
  }
  SetTimer(kConfirmRetry, kConfirmPauseMs);
}

void StationHandset::OnReadBackEnd(const SessionEnding& end) {
  if (ended_) return;
  if (end.result == EndResult::kInterrupted || interrupted_) {
    return End(HandsetState::kInterrupted, EndResultWord(EndResult::kInterrupted), kConfirmInterrupted);
  }
  if (end.result != EndResult::kInfo) return RetryConfirm();  // not back yet
  view_.read_back = recorder_.Last();
  const Confirmation found = Confirm(end, *view_.read_back);
  view_.confirmed = found.confirmed;
  End(found.confirmed ? HandsetState::kUpgraded : HandsetState::kFailed,
      EndResultWord(found.confirmed ? EndResult::kUpgraded : EndResult::kNotConfirmed), found.words);
}

void StationHandset::Interrupt(const std::string& not_taken) {
  if (ended_ || interrupted_) return;
  interrupted_ = true;
  if (proc_ != nullptr) proc_->RequestStop();  // an image being read is left at once
  if (confirming_) {
    // The upgrade stands; only its confirmation is cut short. A read running ends in
    // order; between two reads there is nothing to end but the worker.
    KillTimer(kConfirmRetry);
    End(HandsetState::kInterrupted, EndResultWord(EndResult::kInterrupted), kConfirmInterrupted);
  } else if (driver_.upgrade_started()) {
    // The worker ends its session in order and says how: interrupted, or upgraded
    // when the handset confirmed just before.
    driver_.CloseWorker();
  } else if (!not_taken.empty()) {
    End(HandsetState::kNotTaken, "", not_taken);
  } else {
    End(HandsetState::kNoAnswer, "", "");
  }
}

void StationHandset::End(HandsetState state, const char* result, std::string reason) {
  if (ended_) return;
  ended_ = true;
  view_.state = state;
  view_.result = result;
  view_.reason = std::move(reason);
  Changed();
  // The worker ends its session with Disconnect on WM_CLOSE: the port is closed. Before
  // the worker exists, OnWorkerReady closes it.
  driver_.CloseWorker();
}

void StationHandset::Changed() {
  if (view_.handset_mmi.empty()) view_.handset_mmi = recorder_.LiveHandsetMmi();
  host_.OnHandsetChanged(view_);
}

}  // namespace qv
