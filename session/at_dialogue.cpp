#include "session/at_dialogue.h"

#include "image/version_parsers.h"
#include "platform/str_printf.h"
#include "res/string_table.h"
#include "platform/messages.h"
#include "session/timers.h"
#include "session/upgrade_worker.h"

namespace qv {
namespace {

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

void AtDialogue::Reset() {
  sysver_repeats = 0;
  upgrade_repeats = 0;
  m_nBootLoaderRetry = 0;
}

void AtDialogue::Write(std::string_view bytes, std::string_view log_line) {
  w_.com().PortWrite(bytes);
  if (!log_line.empty()) w_.WriteLog(log_line, LOG_TX, kBrown);
}

void AtDialogue::OnAtResponse(std::string_view line) {
  if (line == "\n" || line == "\r\n") return;
  w_.WriteLog(Latin1ToUtf8(line), LOG_RX, kBlue);

  SessionFields& f = w_.fields();
  const bool download = f.m_bDownloadPhase;
  switch (f.m_nAtStep) {
    case 0:
      if (download) break;
      if (StartsWith(line, "OK\r\n")) {
        w_.WriteLog(StrPrintf("Baud rate Searching complete, Baud[%d]\n", f.m_nBaudRate),
                    LOG_NOTE, kBlack);
        w_.discovery().SavePortSettings(w_.profile(), f.m_strPortName, f.m_nBaudRate);
        Write("at+hwver\r", "at+ver\r\n");
        f.m_nAtStep = 1;
      } else if (Contains(line, "ERROR")) {
        Write("AT\r", "AT\n");
      }
      break;

    case 1: {
      if (download) break;
      bool generation_8 = false;
      w_.report().handset_hardware = WithoutLineEnd(line);
      const std::size_t hw = line.find("+HWVER: ");
      if (hw != std::string_view::npos) {
        parse_target_bsp_ver(line.substr(hw + 8), w_.versions().target_bsp, w_.log_sink(),
                             &generation_8);
      } else if (StartsWith(line, "ERROR")) {
        w_.WriteLog("AT+HWVER response ERROR", LOG_NOTE, kRed);
      } else if (!parse_target_bsp_ver(line, w_.versions().target_bsp, w_.log_sink(),
                                       &generation_8)) {
        w_.WriteLog("AT+HWVER response ERROR", LOG_NOTE, kRed);
      }
      // A supported handset marks the candidate of this attempt.
      if (generation_8 && !f.m_bUpgradePart && f.m_comport_count > 0) {
        auto& list = w_.discovery().m_portList;
        const auto index = static_cast<std::size_t>(f.m_nCurConnectRetry % f.m_comport_count);
        if (index < list.size()) {
          list[index].bFound = true;
          list[index].nBaud = f.m_nBaudRate;
        }
      }
      f.m_nAtStep = 2;
      break;
    }

    case 2:
      if (download || !StartsWith(line, "OK\r\n")) break;
      if (!f.m_bUpgradePart) {
        w_.KillTimerLogged(IDT_PORT_SEARCH);
        w_.front_end().PostToMain(WM_USER_PROG_PROC, 0, f.m_nCurConnectRetry);
        ++f.m_nCurConnectRetry;
        w_.WriteLog(StrPrintf("AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur[%d]\n",
                              f.m_nCurConnectRetry),
                    LOG_NOTE, kBlack);
        if (w_.com().IsOpen()) {
          w_.com().PortClose();
          w_.LogPortClosed();
        }
        w_.SetTimerLogged(IDT_WAIT_COM_RESTORE, kWaitComRestoreMs);
      } else {
        f.m_nAtStep = 5;
        Write("at+ggmr\r", "at+ggmr\r\n");
      }
      break;

    case 5:
      if (download) break;
      w_.report().handset_stack = WithoutLineEnd(line);
      parse_target_stack_version(line, w_.versions().target_stack);
      f.m_nAtStep = 6;
      break;

    case 6:
      if (download || !StartsWith(line, "OK\r\n")) break;
      if (!w_.versions().target_stack.emergency) {
        f.m_nAtStep = 25;
        Write("AT+SYSVer\r", "AT+SYSVer\r\n");
      } else {
        w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        VersionChecks();
      }
      break;

    case 25:
      if (download) break;
      w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
      w_.report().handset_mmi = WithoutLineEnd(line);
      if (!parse_mmi_version(line, 1, w_.versions().target_mmi)) {
        if (++sysver_repeats > kMaxRepeats) {
          w_.WriteLog(StrPrintf("no usable answer to AT+SYSVer after %d repetitions, giving up\n",
                                kMaxRepeats),
                      LOG_NOTE, kRed);
          w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
          return;
        }
        Write("AT+SYSVer\r", "AT+SYSVer\r\n");
        return;
      }
      VersionChecks();
      break;

    case 10:
    case 11:
      if (f.m_nAtStep == 10 && StartsWith(line, "OK\r\n")) {
        if (f.m_nBaudRate == 115200 || f.m_nBaudRate == 460800) {
          w_.WriteLog(StrPrintf("Change Baud rate %d -> 460800\r", f.m_nBaudRate), LOG_NOTE, kRed);
          if (f.m_nBaudRate != 460800) {
            f.m_nBaudRate = 460800;
            w_.com().PortModifyBaudrate(460800);
          }
        }
        f.m_nAtStep = 11;
        f.m_bDownloadPhase = true;
      } else if (StartsWith(line, "+UPAPP")) {
        f.m_nAtStep = 12;
        w_.KillTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP);
        SendUpgradeCommand();
      }
      break;

    case 12:
      if (!download) break;
      if (StartsWith(line, "+START\r\n")) {
        w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        f.m_nAtStep = 13;
        w_.WriteLog("@@BINARY mode change\n", LOG_NOTE, kBlack);
        if (w_.com().m_nRxMode == 0) w_.com().m_nRxMode = 1;
        w_.WriteLog("WM_USER_STATIC_LOG_CTRL IDS_UPGRADE_IN_PROGRESS occur\n", LOG_NOTE, kRed);
        w_.front_end().PostToMain(WM_USER_STATIC_LOG_CTRL, 0, IDS_UPGRADE_IN_PROGRESS);
        w_.engine().SendSetup({&w_.image(), w_.versions().target_bsp.valid,
                               w_.versions().image_stack.text});
      } else if (line == "ERROR\r\n") {
        if (++upgrade_repeats > kMaxRepeats) {
          w_.WriteLog(StrPrintf("AT+UPGRADE refused %d times, giving up\n", kMaxRepeats), LOG_NOTE,
                      kRed);
          w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
          return;
        }
        w_.loop().clock().SleepFor(kUpgradeErrorPauseMs);
        w_.KillTimerLogged(IDT_CONNECT_RESPONSE);
        SendUpgradeCommand();
      }
      break;

    default:
      break;
  }
}

void AtDialogue::VersionChecks() {
  const auto area = ApplyVersionPolicy(w_.versions(), w_.policy_options(), w_.image().length, w_,
                                       w_.log_sink());
  if (!area) {
    w_.Disconnect(0);
    return;
  }
  choose_area(w_.image(), *area);
  DownloadEntry();
}

void AtDialogue::DownloadEntry() {
  w_.fields().m_nAtStep = 10;
  w_.com().PortWrite("AT+MMI=\"USB_DOWNLOAD\"\r");
  w_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterDownloadMs);
  w_.WriteLog("AT+MMI=\"USB_DOWNLOAD\"\n", LOG_TX, kBrown);
}

void AtDialogue::OnReopenedAfterReset() {
  w_.fields().m_nAtStep = 10;
  w_.com().PortWrite("AT+UPAPP\r");
  w_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterUpappMs);
}

void AtDialogue::OnBootLoaderExpiry() {
  SessionFields& f = w_.fields();
  w_.KillTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP);
  if (m_nBootLoaderRetry >= kMaxBootLoaderRetries) {
    w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
    return;
  }
  ++m_nBootLoaderRetry;
  if (f.m_nBaudRate != 460800) {
    w_.WriteLog(StrPrintf("Change Baud rate %d -> 460800\r", f.m_nBaudRate), LOG_NOTE, kRed);
    f.m_nBaudRate = 460800;
    w_.com().PortModifyBaudrate(460800);
  }
  w_.com().PortWrite("AT+UPAPP\r");
  w_.SetTimerLogged(IDT_BOOT_LOADER_TIMER_TEMP, kBootLoaderAfterUpappMs);
  w_.WriteLog("AT+UPAPP\n", LOG_TX, kBrown);
}

void AtDialogue::SendUpgradeCommand() {
  SessionFields& f = w_.fields();
  f.m_nCurConnectRetry = 0;
  f.m_bDownloadPhase = true;
  Write("AT+UPGRADE\r", "AT+UPGRADE\n");
}

}  // namespace qv
