#include "session/upgrade_worker.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "image/version_parsers.h"
#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"
#include "session/timers.h"
#include "session/version_verdict.h"

namespace qv {

CUpgradeWorker::CUpgradeWorker(MessageLoop& loop, const WorkerServices& services)
    : Window(loop),
      front_end_(services.front_end),
      log_book_(services.log_book),
      registry_(services.registry != nullptr ? *services.registry : empty_registry_),
      profile_(services.profile),
      sink_(hwnd(), &services.front_end),
      recorder_(services.recorder != nullptr ? *services.recorder : own_recorder_),
      com_(services.serial, &services.front_end, loop.clock()),
      claims_(services.adapter_locks, discovery_, sink_),
      shared_{sink_,      com_,     hwnd(),    fields_,     versions_,
              discovery_, profile_, recorder_, loop.clock(), claims_} {
  com_.SetOwner(hwnd());
  base_adapter_ = services.adapter;
  base_usb_path_ = services.adapter_usb_path;
  discovery_.RestrictToAdapter(base_adapter_, base_usb_path_);
  image_store_.SetShare(services.image_share);
  image_store_.SetStop(services.stop);
  ResetSession();
  front_end_.SetLogWindowVisible(false);
  WriteLog("Initalization.\r\n", LOG_NOTE, kRed);
}

CUpgradeWorker::~CUpgradeWorker() {
  // No message may reach a worker that is being taken apart.
  DestroyWindow();
  discovery_.SavePortSettings(profile_);  // a device check's find that no upgrade followed
  com_.PortStopWrite();
  // The port's threads are stopped by CCom's destructor before it returns.
}

void CUpgradeWorker::ResetSession() {
  SessionFields& f = fields_;
  f.m_bUpgradeRequested = false;
  f.m_bDeviceCheck = false;
  f.m_bUpgradePart = false;
  f.m_bManualPort = false;
  f.m_bLogShown = false;  // the log window keeps its visibility
  f.m_bDumpSegments = false;
  f.info_only = false;
  ResetCounters();
  versions_ = {};
  image_store_.Reset();
  discovery_.Clear();
  discovery_.RestrictToAdapter(base_adapter_, base_usb_path_);
  read_back_ = false;
  confirm_follows_ = false;
  // The session's port is closed: its adapter is free for other upgraders again, unless
  // it was pinned for the read after an upgrade.
  claims_.ReleaseAll();
}

void CUpgradeWorker::ResetCounters() {
  SessionFields& f = fields_;
  // A session that ends with its port already closed (a reopen after the USB reset
  // still in flight) must not leave its AT step to the next one: that step decides
  // what the next open result means.
  f.m_nAtStep = AtStep::kProbe;
  f.m_bDownloadPhase = false;
  f.m_nCurConnectRetry = 0;
  engine_.Reset();
  dialogue_.Reset();
  search_.Reset();
}

void CUpgradeWorker::BeginSession() {
  if (!IsIdle()) {
    WriteLog("a start while a session runs: that session is ended first\n", LOG_NOTE, kRed);
    if (com_.IsOpen()) {
      com_.PortClose();
      LogPortClosed();
    }
    com_.DiscardPendingOpen();
    for (const UINT id : kSessionTimers) KillTimerLogged(id);
  }
  ResetCounters();
  session_end_.Reset();
  end_untold_ = true;
}

bool CUpgradeWorker::IsIdle() const {
  if (com_.HasConnection()) return false;
  for (const UINT id : kSessionTimers) {
    if (IsTimerArmed(id)) return false;
  }
  return true;
}

void CUpgradeWorker::SetTimerLogged(UINT id, std::int64_t period_ms) {
  WriteLog(StrPrintf("%s timer set\n", TimerName(id)), LOG_NOTE, kAmber);
  SetTimer(id, period_ms);
}

void CUpgradeWorker::KillTimerLogged(UINT id) {
  WriteLog(StrPrintf("%s timer kill\n", TimerName(id)), LOG_NOTE, kAmber);
  KillTimer(id);
}

void CUpgradeWorker::WriteFrame(std::span<const std::uint8_t> frame) {
  com_.PortWrite(frame);
}

void CUpgradeWorker::DiscardReceived() {
  com_.ring().Reset();
}

void CUpgradeWorker::BackToLines() {
  com_.m_nRxMode = 0;
}

void CUpgradeWorker::PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  front_end_.PostToMain(msg, wparam, lparam);
}

LRESULT CUpgradeWorker::SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  return front_end_.SendToMain(msg, wparam, lparam);
}

void CUpgradeWorker::Completed(int string) {
  PostToMain(WM_USER_END, 0, string);
  // The completion box is the success's last message: its end is told after it.
  TellEnd();
}

void CUpgradeWorker::ShowMessageBox(const std::string& text, const std::string& caption,
                                    BoxIcon icon) {
  front_end_.ShowMessageBox(text, caption, icon);
}

bool CUpgradeWorker::ChooseArea() {
  const SessionFields& f = fields_;
  const PolicyOptions options{f.development_mode, f.downgrade_enable, f.forced_stack,
                              f.forced_bootloader};
  image_buffer_s& image = image_store_.image();
  if (f.info_only) {
    ReportVersions(options);
    return false;
  }
  const PolicyDecision decision = DecideVersionPolicy(versions_, options, image.length, *this, sink_);
  switch (decision.kind) {
    case PolicyDecision::Kind::kSend:
      choose_area(image, *decision.area);
      return true;
    case PolicyDecision::Kind::kDeclined:
      // A "no" to the question is the user's choice.
      Disconnect(EndCause::Words(EndResult::kDeclined, decision.words));
      return false;
    case PolicyDecision::Kind::kRefused:
      Disconnect(EndCause::Words(
          EndResult::kRefused,
          decision.words.empty() ? "The image is not for this handset." : decision.words,
          decision.string));
      return false;
  }
  return false;
}

void CUpgradeWorker::ReportVersions(const PolicyOptions& options) {
  SessionReport& r = recorder_.current();
  const bool with_image = !image_store_.image().path.empty() || read_back_;
  r.verdict = with_image && !read_back_
                  ? PolicyVerdict(versions_, options, image_store_.image().length, sink_)
                  : std::string();
  r.runs_image = with_image && RunsImage(versions_);
  r.image_versions = with_image ? VersionsInWords(versions_, 0) : std::string();
  if (read_back_) {
    r.read_back = true;
    r.hardware_before = upgraded_->hardware;
    r.same_hardware = HardwarePart(r.handset_hardware) == HardwarePart(upgraded_->hardware);
  }
  WriteLog("versions read; nothing is sent: " + VersionsInWords(versions_, 1) +
               (r.verdict.empty() ? "" : "; " + r.verdict) + "\n",
           LOG_NOTE, kBlack);
  Disconnect(EndCause::Words(EndResult::kInfo, VersionsInWords(versions_, 1)));
}

int CUpgradeWorker::LoadImage() {
  // The read after an upgrade compares with what was sent, not with the file as it is
  // now (replaced, or gone): nothing is loaded.
  if (read_back_) {
    versions_.image_bsp = upgraded_->sent.image_bsp;
    versions_.image_stack = upgraded_->sent.image_stack;
    versions_.image_mmi = upgraded_->sent.image_mmi;
    WriteLog("the upgraded handset is read again; compared with the image it was sent\n", LOG_NOTE, kBlack);
    return 1;
  }
  // Only the handset's versions are asked for: there is nothing to load.
  if (fields_.info_only && image_store_.image().path.empty()) {
    WriteLog("no image: only the handset's versions are read\n", LOG_NOTE, kBlack);
    return 1;
  }
  const ImageStore::LoadResult loaded = image_store_.Load();
  // A refused image ends the start without a Disconnect (the buttons came back with
  // the reason): its end is told here, unless an end of its own was (string 200).
  if (!loaded.loaded && end_untold_) {
    RecordSession(CauseOf(loaded.failure));
    TellEnd();
  }
  return loaded.loaded ? 1 : 0;
}

EndCause CUpgradeWorker::CauseOf(const LoadFailure& failure) {
  // The last box came back with the buttons; words, or else the first box, say why (the
  // general 57361 follows the first); no memory is a failure, not a refusal.
  EndCause cause{EndResult::kRefused, 0, failure.words, failure.last_string};
  if (failure.cause == LoadFailure::Cause::kStopped) {
    cause.result = EndResult::kInterrupted;
    cause.reason = kInterruptedText;
  } else if (cause.reason.empty()) {
    if (failure.cause == LoadFailure::Cause::kMemory) cause.result = EndResult::kFailed;
    cause.reason = LoadString(failure.first_string > 0 ? failure.first_string : IDS_INCOMPATIBLE_BINARY);
  }
  return cause;
}

namespace {
// The worker to itself: the handset's restart found by a failed rate change is followed
// once the reports its vanished port queued meanwhile have been handled.
constexpr UINT kFollowRestart = WM_QV_FOLLOW_RESTART;
}  // namespace

void CUpgradeWorker::FollowRestart() {
  // The rate change waited half a second on the vanished device before it closed the
  // port, and the port reported the loss every 100 ms meanwhile. Reopened at once, each
  // of those reports would count as one more restart and abandon the reopen.
  PostMessage(hwnd(), kFollowRestart, 0, 0);
}

SessionEnding CUpgradeWorker::ResolveEnding(const EndCause& cause) const {
  SessionEnding e;
  e.result = cause.result;
  e.string = cause.string != 0 ? cause.string : std::max(cause.box, 0);
  e.reason = !cause.reason.empty() ? cause.reason
                                   : std::string(LoadString(e.string > 0 ? e.string : 199));
  // A port error is why only where no handset answered or the port could not be had;
  // after a handset's restart its old name is expected to be gone for a while.
  if (e.result == EndResult::kNoHandset || cause.box == IDS_CONNECTION_FAILED) {
    e.port_error = recorder_.current().port_error;
  }
  return e;
}

void CUpgradeWorker::SessionEnded() {
  // The port a handset answered at, saved now that no timer of the session runs: a
  // profile another process holds, or a slow disk, cannot make one of them expire.
  discovery_.SavePortSettings(profile_);
  // The success is told after its completion box (Completed).
  if (recorder_.current().ending.result == EndResult::kUpgraded) return;
  TellEnd();
}

void CUpgradeWorker::TellEnd() {
  if (!end_untold_) return;
  end_untold_ = false;
  front_end_.OnSessionEnd(recorder_.current().ending);
}

void CUpgradeWorker::StartTransfer() {
  engine_.SendSetup(
      {&image_store_.image(), versions_.target_bsp.valid, versions_.image_stack.text});
}

void CUpgradeWorker::RecordSession(const EndCause& cause) {
  SessionReport& r = recorder_.current();
  // A second Disconnect of an ended session changes nothing of its account.
  if (end_untold_) {
    r.ending = ResolveEnding(cause);
    r.port_error = r.ending.port_error;
    r.refused = r.ending.result == EndResult::kRefused || r.ending.result == EndResult::kDeclined;
    r.refusal = r.refused ? r.ending.reason : std::string();
    const bool upgraded = r.ending.result == EndResult::kUpgraded;
    if (upgraded) {
      upgraded_ = UpgradedHandset{search_.m_strAdapter, search_.adapter_usb_path, fields_.m_strPortName,
                                  search_.connect_baud, r.handset_hardware, versions_};
    }
    if (read_back_ && upgraded_) upgraded_->port = fields_.m_strPortName;
    // The handset is read again after its upgrade: no other upgrader may take it until
    // that is over.
    if ((upgraded && confirm_follows_) || read_back_) claims_.PinHeld();
  }
  r.port = PortNameForLog();
  r.baud = fields_.m_nBaudRate;
  const ImageTexts& texts = image_parser_.texts();
  r.image_bsp = texts.bsp;
  r.image_stack = texts.stack;
  r.image_mmi = texts.mmi;
  r.transfer = engine_.stats();
  recorder_.Publish();
}

std::string CUpgradeWorker::PortNameForLog() const {
  return qv::PortNameForLog(fields_.m_strPortName);
}

void CUpgradeWorker::LogPortClosed() {
  WriteLog(PortNameForLog() + " Port Closed\n", LOG_NOTE, kBlack);
}

LRESULT CUpgradeWorker::WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_USER_COM_NOTIFY:
      OnComNotify(wparam, lparam);
      QuitAfterFinish();
      return 0;
    case WM_USER_START_UPGRADE:
      OnStartUpgrade(lparam);
      return 0;
    case WM_USER_LOG_NOTE:
      return OnLogLine(wparam, lparam, LOG_NOTE);
    case WM_USER_LOG_TX:
      return OnLogLine(wparam, lparam, LOG_TX);
    case WM_USER_LOG_RX:
      return OnLogLine(wparam, lparam, LOG_RX);
    case WM_USER_LOG_VIEW:
      OnLogView(lparam);
      return 0;
    case WM_USER_DEV_MODE:
      OnDevMode(lparam);
      return 0;
    case WM_USER_PORT_SETUP:
      OnPortSetup();
      return 0;
    case WM_USER_START_DEVICE_CHECK:
      OnStartDeviceCheck();
      return 0;
    case WM_TIMER:
      OnTimer(static_cast<UINT>(wparam));
      QuitAfterFinish();
      return 0;
    case kFollowRestart:
      // Unless the session ended, or its port was opened again, meanwhile.
      if (fields_.FollowingRestart() && !com_.HasConnection()) search_.FollowRestart();
      return 0;
    case WM_CLOSE:
      // The handset has every segment and is finishing: whether it took the image is its
      // answer's to say, so a stop waits for it, within the finish's own bound.
      if (fields_.m_bDownloadPhase && engine_.FinishSent() && IsTimerArmed(IDT_FINISH_RESPONSE) &&
          com_.HasConnection()) {
        if (!close_after_finish_) {
          close_after_finish_ = true;
          engine_.EndRetries();
          WriteLog("stop asked while the handset finishes: its answer is awaited\n", LOG_NOTE, kRed);
        }
        return 0;
      }
      // The program is ending: a session still running is ended in order first, so
      // that the port is closed and the log says so.
      StopSession();
      loop().Quit();
      return 0;
    default:
      return 0;
  }
}

void CUpgradeWorker::StopSession() {
  if (!com_.HasConnection() && loop().ArmedTimerCount() == 0) return;
  Disconnect(EndCause::Words(EndResult::kInterrupted, fields_.InDownloadEntry()
                                                         ? kInterruptedInDownloadText
                                                         : kInterruptedText));
}

void CUpgradeWorker::QuitAfterFinish() {
  if (!close_after_finish_) return;
  // The finish's answer came garbled or not at all: the stop goes ahead.
  if (engine_.gave_up()) StopSession();
  // The finish a stop waited for has been answered (or the session ended otherwise).
  if (IsIdle()) loop().Quit();
}

LRESULT CUpgradeWorker::OnLogLine(WPARAM wparam, LPARAM lparam, int level) {
  const auto* text = reinterpret_cast<const std::string*>(wparam);
  if (text != nullptr) log_book_.AddLine(*text, static_cast<Colour>(lparam), level);
  return 1;
}

void CUpgradeWorker::OnLogView(LPARAM what) {
  SessionFields& f = fields_;
  if (what == LOG_VIEW_TOGGLE) {
    if (f.m_bLogShown) {
      front_end_.SetLogWindowVisible(false);
      f.m_bLogShown = false;
    } else if (f.development_mode) {
      front_end_.SetLogWindowVisible(true);
      f.m_bLogShown = true;
    }
  } else if (what == DUMP_TOGGLE) {
    if (f.development_mode) f.m_bDumpSegments = !f.m_bDumpSegments;
  }
}

void CUpgradeWorker::OnDevMode(LPARAM what) {
  if (what == DEV_MODE_OFF) {
    fields_.m_bManualPort = false;
    fields_.development_mode = false;
  } else if (what == DEV_MODE_ON) {
    fields_.development_mode = true;
  }
}

void CUpgradeWorker::OnPortSetup() {
  SessionFields& f = fields_;
  if (f.m_bManualPort) return;
  f.m_bManualPort = true;
  // The user may have the dialog open for long: the log window's and the dump's keys,
  // and the development switch, keep working meanwhile.
  const MessageLoop::HandleWhileWaiting keys(loop(), {WM_USER_LOG_VIEW, WM_USER_DEV_MODE});
  const auto choice = front_end_.RunPortSetupDialog();
  if (!choice) {
    f.m_bManualPort = false;
    return;
  }
  f.m_strPortName = choice->port;
  f.m_nBaudRate = ParseDecimal(choice->baud_text);
  WriteLog(StrPrintf("[%s]port, [%d]baud rate selected\n", PortNameForLog().c_str(), f.m_nBaudRate),
           LOG_NOTE, kBlack);
  front_end_.SendToMain(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&f.m_strPortName),
                        reinterpret_cast<LPARAM>(&f.m_nBaudRate));
}

void CUpgradeWorker::OnStartUpgrade(LPARAM options) {
  // The report of this start begins empty: nothing of an earlier one carries over.
  recorder_.Begin();
  engine_.ClearStats();
  image_parser_.ClearTexts();
  BeginReadBack(options);
  search_.StartUpgrade(options);
}

void CUpgradeWorker::BeginReadBack(LPARAM options) {
  read_back_ = (options & OPTION_READ_BACK) != 0 && upgraded_.has_value();
  confirm_follows_ = (options & OPTION_CONFIRM) != 0;
  if (!read_back_) {
    // Another upgrade, or a look at whatever answers: the last upgrade's handset is let go.
    upgraded_.reset();
    claims_.Unpin();
    return;
  }
  SessionFields& f = fields_;
  if (!upgraded_->adapter.empty()) {
    // Its adapter only, under whatever name it has after the restart.
    discovery_.RestrictToAdapter(upgraded_->adapter, upgraded_->usb_path);
    f.m_bManualPort = false;
  } else {
    // A port chosen by hand that no adapter of the view names: that port again.
    f.m_bManualPort = true;
    f.m_strPortName = upgraded_->port;
    if (upgraded_->baud > 0) f.m_nBaudRate = upgraded_->baud;
  }
  WriteLog(StrPrintf("read back the upgraded handset on %s%s%s\n", PortNameForLog().c_str(),
                     upgraded_->adapter.empty() ? "" : ", adapter ", upgraded_->adapter.c_str()),
           LOG_NOTE, kBlack);
}

void CUpgradeWorker::OnStartDeviceCheck() {
  // A look at whatever answers: the last upgrade's handset is let go.
  upgraded_.reset();
  claims_.Unpin();
  search_.StartDeviceCheck();
}

void CUpgradeWorker::OnComNotify(WPARAM code, LPARAM value) {
  // A notification queued before its port was closed or its open dropped (a session
  // end, the end of a search attempt) belongs to no port of ours any more; acting on
  // it would carry an ended session into the next one. Bytes and the event error
  // that every close leaves behind are expected and not worth a line.
  if (!com_.HasConnection()) {
    // The rest of a vanished device's reports, every 100 ms until its port closed,
    // after the loss of its cable ended the session: one line for the loss is enough.
    if (code == WM_COM_EVENT_ERROR && value == kDeviceVanished && session_end_.cable_lost()) {
      return;
    }
    if (code == WM_PORT_OPEN_CONTROL || (code == WM_COM_DSR_CHANGE && value == 0) ||
        (code == WM_COM_EVENT_ERROR && value == kDeviceVanished)) {
      WriteLog(StrPrintf("notification [%d] value [%d] of a closed port ignored\n",
                         static_cast<int>(code), static_cast<int>(value)),
               LOG_NOTE, kBlack);
    }
    return;
  }
  switch (code) {
    case WM_COM_RX_DATA:
      OnRxData();
      break;
    case WM_COM_DSR_CHANGE:
      // The cable watch is for the session's port; a candidate that drops DSR while
      // it is probed only ends its attempt.
      if (value == 0 && search_.Searching()) {
        search_.OnAttemptPortLost();
      } else {
        session_end_.OnDsrChange(static_cast<long>(value));
      }
      break;
    case WM_COM_EVENT_ERROR:
      search_.OnEventError(static_cast<int>(value));
      break;
    case WM_PORT_OPEN_CONTROL:
      search_.OnOpenResult(static_cast<int>(value));
      break;
    default:
      break;
  }
}

void CUpgradeWorker::OnTimer(UINT id) {
  switch (id) {
    case IDT_CONNECT_RESPONSE:
      search_.OnConnectResponseExpiry();
      break;
    case IDT_SETUP_RESPONSE:
    case IDT_WRITE_RESPONSE:
    case IDT_FINISH_RESPONSE:
      engine_.Retransmit();
      break;
    case IDT_BOOT_LOADER_TIMER_TEMP:
      dialogue_.OnBootLoaderExpiry();
      break;
    case IDT_PORT_SEARCH:
      search_.OnPortSearchExpiry();
      break;
    case IDT_WAIT_COM_RESTORE:
      search_.OnWaitComRestoreExpiry();
      break;
    default:
      break;
  }
}

void CUpgradeWorker::OnRxData() {
  // At most 20 responses per notification; the rest waits for the next one.
  for (int i = 0; i < 20; ++i) {
    if (com_.m_nRxMode == 0) {
      const int n = com_.PortReadLine(std::span(reinterpret_cast<char*>(rx_scratch_.data()),
                                                rx_scratch_.size()));
      if (n <= 0) return;
      dialogue_.OnAtResponse(std::string_view(reinterpret_cast<const char*>(rx_scratch_.data()),
                                              static_cast<std::size_t>(n)));
    } else {
      const int n = com_.PortReadPacket(rx_scratch_);
      if (n <= 0) return;
      if (fields_.m_bDownloadPhase) {
        engine_.OnPacket(std::span(rx_scratch_.data(), static_cast<std::size_t>(n)));
      }
    }
  }
}



int ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = INT_MAX;  // saturate instead of overflowing
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace qv
