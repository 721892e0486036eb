/*
 * Drives the handset from the first answered probe to "+START", one received line at a time. Each
 * line is judged by the step in the shared session fields; an expected answer sends the next
 * command and moves the step on. The port search uses the same steps but ends an attempt after the
 * hardware answer, while an upgrade goes on through stack and MMI versions to the download
 * command. From there the handset restarts into its boot loader, so timer expiries and port
 * reopenings drive the dialogue as well as lines, and the step must be set before the port is
 * opened again.
 */
#include "session/at_dialogue.h"

#include "image/version_parsers.h"
#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"
#include "session/timers.h"

namespace qv {
namespace {

// Four expiries may each send "AT+UPAPP\r" again; the fifth ends the session.
constexpr int kMaxBootLoaderRetries = 4;
// Without a bound, a handset that keeps answering nonsense to "AT+SYSVer\r" or
// "ERROR" to "AT+UPGRADE\r" would hold the session for ever.
constexpr int kMaxRepeats = 10;
constexpr std::int64_t kUpgradeErrorPauseMs = 1000;

bool StartsWith(std::string_view line, std::string_view prefix) { return line.starts_with(prefix); }
std::string WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}
bool Contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

}  // namespace

// Clears the dialogue's own counters and restart marks; the step, the rate and the download phase
// are session fields and stay as they are.
void AtDialogue::Reset() {
  sysver_repeats = 0;
  upgrade_repeats = 0;
  m_nBootLoaderRetry = 0;
  restart_presumed = false;
  rate_before_restart = 0;
  upapp_after_presumed_restart = false;
}

// The log gets the caller's text, not the bytes sent; an empty text sends without a log entry.
void AtDialogue::Write(std::string_view bytes, std::string_view log_line) {
  s_.com.PortWrite(bytes);
  if (!log_line.empty()) log_.WriteLog(log_line, LOG_TX, kBrown);
}

// Expects one line with its line end still on, since several comparisons include "\r\n". A line
// that does not fit the current step is logged and otherwise ignored.
void AtDialogue::OnAtResponse(std::string_view line) {
  if (line == "\n" || line == "\r\n") return;
  log_.WriteLog(Latin1ToUtf8(line), LOG_RX, kBlue);

  SessionFields& f = s_.fields;
  const bool download = f.m_bDownloadPhase;
  switch (f.m_nAtStep) {
    case AtStep::kProbe:
      if (download) break;
      if (StartsWith(line, "OK\r\n")) {
        log_.WriteLog(StrPrintf("Baud rate Searching complete, Baud[%d]\n", f.m_nBaudRate),
                      LOG_NOTE, kBlack);
        s_.discovery.NotePortSettings(f.m_strPortName, f.m_nBaudRate);
        Write("at+hwver\r", "at+ver\r\n");
        f.m_nAtStep = AtStep::kHardware;
      } else if (Contains(line, "ERROR")) {
        // A refused probe is followed by a plain "AT". This is not counted: the timer set when the
        // port opened still runs and ends the attempt.
        Write("AT\r", "AT\n");
      }
      break;

    case AtStep::kHardware: {
      if (download) break;
      bool generation_8 = false;
      // Recorded before parsing, so the report shows the answer even when it cannot be understood.
      s_.recorder.current().handset_hardware = WithoutLineEnd(line);
      const std::size_t hw = line.find("+HWVER: ");
      if (hw != std::string_view::npos) {
        // "+HWVER: " is 8 characters long, so the parser gets just what follows it.
        parse_target_bsp_ver(line.substr(hw + 8), s_.versions.target_bsp, s_.log, &generation_8);
      } else if (StartsWith(line, "ERROR")) {
        log_.WriteLog("AT+HWVER response ERROR", LOG_NOTE, kRed);
      } else if (!parse_target_bsp_ver(line, s_.versions.target_bsp, s_.log, &generation_8)) {
        log_.WriteLog("AT+HWVER response ERROR", LOG_NOTE, kRed);
      }
      // A supported handset marks the candidate of this attempt.
      if (generation_8 && !f.m_bUpgradePart && f.m_comport_count > 0) {
        auto& list = s_.discovery.m_portList;
        // The retry counter runs through all candidates at one rate, then at the other. With 3
        // candidates, attempt 7 is index 7 % 3 = 1, the second port. The count was checked above,
        // as a modulo by 0 must not happen.
        const auto index = static_cast<std::size_t>(f.m_nCurConnectRetry % f.m_comport_count);
        if (index < list.size()) {
          list[index].bFound = true;
          list[index].nBaud = f.m_nBaudRate;
        }
      }
      f.m_nAtStep = AtStep::kHardwareOk;
      break;
    }

    case AtStep::kHardwareOk:
      if (download || !StartsWith(line, "OK\r\n")) break;
      if (!f.m_bUpgradePart) {
        // The timer must go first, or its expiry would count this attempt a second time. The
        // port's claim is not released here, because a handset answered; the end of the search
        // decides which claim stays.
        host_.KillTimerLogged(IDT_PORT_SEARCH);
        host_.PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
        ++f.m_nCurConnectRetry;
        log_.WriteLog(StrPrintf("AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur[%d]\n",
                                f.m_nCurConnectRetry),
                      LOG_NOTE, kBlack);
        if (s_.com.IsOpen()) {
          s_.com.PortClose();
          host_.LogPortClosed();
        }
        host_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
      } else {
        f.m_nAtStep = AtStep::kStack;
        Write("at+ggmr\r", "at+ggmr\r\n");
      }
      break;

    case AtStep::kStack:
      if (download) break;
      s_.recorder.current().handset_stack = WithoutLineEnd(line);
      parse_target_stack_version(line, s_.versions.target_stack);
      f.m_nAtStep = AtStep::kStackOk;
      break;

    case AtStep::kStackOk:
      if (download || !StartsWith(line, "OK\r\n")) break;
      // An emergency stack is not asked for its MMI version: the policy runs at once, with the
      // connect timer stopped as on the MMI path.
      if (!s_.versions.target_stack.emergency) {
        f.m_nAtStep = AtStep::kMmi;
        Write("AT+SYSVer\r", "AT+SYSVer\r\n");
      } else {
        host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        VersionChecks();
      }
      break;

    case AtStep::kMmi:
      if (download) break;
      host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
      s_.recorder.current().handset_mmi = WithoutLineEnd(line);
      s_.recorder.ShareHandsetMmi();
      if (!parse_mmi_version(line, 1, s_.versions.target_mmi)) {
        // Ten unusable lines each bring a repetition, the eleventh ends the session. The step
        // stays kMmi meanwhile.
        if (++sysver_repeats > kMaxRepeats) {
          log_.WriteLog(StrPrintf("no usable answer to AT+SYSVer after %d repetitions, giving up\n",
                                  kMaxRepeats),
                        LOG_NOTE, kRed);
          host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
          return;
        }
        Write("AT+SYSVer\r", "AT+SYSVer\r\n");
        return;
      }
      VersionChecks();
      break;

    // "+UPAPP" is taken in both steps, since "AT+UPAPP\r" also goes out while the step is
    // kDownloadCommand.
    case AtStep::kDownloadCommand:
    case AtStep::kRestart:
      if (f.m_nAtStep == AtStep::kDownloadCommand && StartsWith(line, "OK\r\n")) {
        const bool port_kept = SwitchTo460800(true);
        // Step and phase are set before the restart is followed: a successful reopen looks for
        // kRestart to send "AT+UPAPP\r" instead of the probe.
        f.m_nAtStep = AtStep::kRestart;
        f.m_bDownloadPhase = true;
        // The handset restarts on its own clock: its device may already have gone
        // when the rate was changed, and the failed change closed the port. The
        // restart is followed as if the port had reported it.
        if (!port_kept) steps_.FollowRestart();
      } else if (StartsWith(line, "+UPAPP")) {
        f.m_nAtStep = AtStep::kUpgradeCommand;
        // Left running, this timer would send "AT+UPAPP\r" into the upgrade command's dialogue.
        host_.KillTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP);
        SendUpgradeCommand();
      }
      break;

    case AtStep::kUpgradeCommand:
      if (!download) break;
      if (StartsWith(line, "+START\r\n")) {
        host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        f.m_nAtStep = AtStep::kTransfer;
        log_.WriteLog("@@BINARY mode change\n", LOG_NOTE, kBlack);
        if (s_.com.m_nRxMode == 0) s_.com.m_nRxMode = 1;
        log_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_UPGRADE_IN_PROGRESS occur\n", LOG_NOTE, kRed);
        host_.PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_UPGRADE_IN_PROGRESS);
        steps_.StartTransfer();
      } else if (line == "ERROR\r\n") {
        if (++upgrade_repeats > kMaxRepeats) {
          log_.WriteLog(StrPrintf("AT+UPGRADE refused %d times, giving up\n", kMaxRepeats),
                        LOG_NOTE, kRed);
          host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
          return;
        }
        s_.clock.SleepFor(kUpgradeErrorPauseMs);
        host_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        SendUpgradeCommand();
      }
      break;

    default:
      break;
  }
}

void AtDialogue::VersionChecks() {
  if (!steps_.ChooseArea()) return;  // the session has been ended
  DownloadEntry();
}

void AtDialogue::DownloadEntry() {
  // The step is set before the command goes out, so its "OK" is judged as the download command's.
  // Silence is left to OnBootLoaderExpiry.
  s_.fields.m_nAtStep = AtStep::kDownloadCommand;
  s_.com.PortWrite("AT+MMI=\"USB_DOWNLOAD\"\r");
  host_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterDownloadMs);
  log_.WriteLog("AT+MMI=\"USB_DOWNLOAD\"\n", LOG_TX, kBrown);
}

bool AtDialogue::SwitchTo460800(bool only_search_rates) {
  SessionFields& f = s_.fields;
  // With only_search_rates, 57600 stays 57600 and 115200 becomes 460800; without it, both become
  // 460800.
  if (only_search_rates && f.m_nBaudRate != 115200 && f.m_nBaudRate != 460800) return true;
  if (only_search_rates || f.m_nBaudRate != 460800) {
    log_.WriteLog(StrPrintf("Change Baud rate %d -> 460800\r", f.m_nBaudRate), LOG_NOTE, kRed);
  }
  if (f.m_nBaudRate == 460800) return true;
  f.m_nBaudRate = 460800;
  // False needs a port that was open, a change that failed and a port closed by it. On a port
  // closed beforehand just the stored rate changes, which the next open uses.
  return !(s_.com.IsOpen() && s_.com.PortModifyBaudrate(460800) == 0 && !s_.com.IsOpen());
}

void AtDialogue::PresumeRestart() {
  SessionFields& f = s_.fields;
  log_.WriteLog(StrPrintf("%s vanished after the download command: taken as the handset's "
                          "restart into its boot loader\n",
                          host_.PortNameForLog().c_str()),
                LOG_NOTE, kRed);
  restart_presumed = true;
  upapp_after_presumed_restart = false;
  // Saved before SwitchTo460800 overwrites it; FallBackToDialogue needs it. Reopening the port is
  // left to the caller.
  rate_before_restart = f.m_nBaudRate;
  SwitchTo460800(true);  // the port is closed: only the rate to reopen at changes
  f.m_nAtStep = AtStep::kRestart;
  f.m_bDownloadPhase = true;
}

void AtDialogue::FallBackToDialogue() {
  SessionFields& f = s_.fields;
  log_.WriteLog("no \"+UPAPP\" after the presumed restart: the AT dialogue starts over\n",
                LOG_NOTE, kRed);
  restart_presumed = false;
  upapp_after_presumed_restart = false;
  f.m_nBaudRate = rate_before_restart;
  f.m_bDownloadPhase = false;
  // Step 10 without the download phase: the reopened port gets the probe, as after a
  // device that vanished before the handset took the download command.
  f.m_nAtStep = AtStep::kDownloadCommand;
  steps_.ReopenForDialogue();
}

void AtDialogue::OnReopenedAfterReset() {
  // Set once the command goes out on a reopened port, so an expiry before that does not cause a
  // fallback.
  if (restart_presumed) upapp_after_presumed_restart = true;
  s_.fields.m_nAtStep = AtStep::kDownloadCommand;
  s_.com.PortWrite("AT+UPAPP\r");
  host_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterUpappMs);
}

void AtDialogue::OnBootLoaderExpiry() {
  SessionFields& f = s_.fields;
  host_.KillTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP);
  if (m_nBootLoaderRetry >= kMaxBootLoaderRetries) {
    host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
    return;
  }
  // A presumed restart that brought no "+UPAPP" was probably none, so the dialogue starts over
  // instead of repeating the command. The retry count is left as it is.
  if (restart_presumed && upapp_after_presumed_restart) {
    FallBackToDialogue();
    return;
  }
  ++m_nBootLoaderRetry;
  const int rate = f.m_nBaudRate;
  // Silence at a manual rate also leads to 460800 here, unlike after the download command's "OK".
  if (!SwitchTo460800(false)) {
    // The device went while its rate was changed: the handset restarted after all,
    // and its reopened port gets "AT+UPAPP\r" with the timer.
    if (!f.m_bDownloadPhase) {
      // Without the download phase no "OK" was read, so the restart is a presumption and the old
      // rate is kept for a fallback.
      restart_presumed = true;
      upapp_after_presumed_restart = false;
      rate_before_restart = rate;
    }
    f.m_nAtStep = AtStep::kRestart;
    f.m_bDownloadPhase = true;
    steps_.FollowRestart();
    return;
  }
  s_.com.PortWrite("AT+UPAPP\r");
  host_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterUpappMs);
  log_.WriteLog("AT+UPAPP\n", LOG_TX, kBrown);
}

void AtDialogue::SendUpgradeCommand() {
  SessionFields& f = s_.fields;
  f.m_nCurConnectRetry = 0;
  // The kUpgradeCommand step ignores lines unless this flag is set, and "+UPAPP" can arrive
  // without an "OK" having set it.
  f.m_bDownloadPhase = true;
  Write("AT+UPGRADE\r", "AT+UPGRADE\n");
}

}  // namespace qv
