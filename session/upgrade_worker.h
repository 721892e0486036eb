// CUpgradeWorker: the session worker, a hidden window on the worker thread.
//
// It owns the serial port, the log sink and the session's parts; each part keeps its
// own state and the worker resets them all at every session's start and end. Its own
// fields are what the session as a whole needs. Nothing calls into it: it is driven
// by messages from the main window, from the serial port and from the log sink, and
// by its timers, and it reports to the main window only by messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image/image_buffer.h"
#include "image/image_parser.h"
#include "image/image_store.h"
#include "image/version_policy.h"
#include "image/version_records.h"
#include "log/log_book.h"
#include "log/log_sink.h"
#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "protocol/transfer_engine.h"
#include "serial/ccom.h"
#include "serial/port_discovery.h"
#include "session/adapter_claims.h"
#include "session/at_dialogue.h"
#include "session/port_search.h"
#include "session/session_end.h"
#include "session/session_fields.h"
#include "session/session_host.h"
#include "session/session_report.h"

namespace qv {

// Made with designated initialisers: each field given by name, the others at their defaults.
struct WorkerServices {
  FrontEnd& front_end;
  SerialBackend& serial;
  LogBook& log_book;
  Registry* registry = nullptr;  // none: an empty registry (no ports)
  Profile* profile = nullptr;    // none: settings are not saved
  SessionRecorder* recorder = nullptr;  // none: the worker keeps the record to itself
  // A station's session: only this adapter's port (an FTDI device key) is searched and
  // followed. Empty: every candidate port.
  std::string adapter = {};
  ImageShare* image_share = nullptr;  // none: the worker loads its own copy of the image
  // Where that adapter is plugged in (its USB device name): a clone chip's key changes
  // as a twin with its serial number comes and goes, its place does not.
  std::string adapter_usb_path = {};
  // The locks that keep other upgraders on this machine off the session's adapter; none:
  // the session takes no lock.
  AdapterLocks* adapter_locks = nullptr;
  // Set from any thread when the program is ending: an image being read is left at once.
  const std::atomic<bool>* stop = nullptr;
  // The clock the worker's thread runs its loop on, its creator's; none: the system's.
  Clock* clock = nullptr;
};

// The worker composes the session's parts and is the only place that knows them
// all: each part reaches the session through the narrow interface it needs, which
// the worker implements.
class CUpgradeWorker final : public Window,
                             public SessionHost,
                             public SearchSteps,
                             public DialogueSteps,
                             public EndSteps,
                             public TransferHost,
                             public ImageHost,
                             public PolicyHost {
 public:
  CUpgradeWorker(MessageLoop& loop, const WorkerServices& services);
  ~CUpgradeWorker() override;

  // The hidden window's title.
  static constexpr std::string_view kTitle = "made by KELD";

  void ResetSession() override;
  // At every start: whatever a session reads begins as in a fresh worker, and a
  // session still running (a start the front end should not have sent) is ended
  // first, quietly.
  void BeginSession() override;
  // No port open or opening and none of the worker's timers armed: nothing of a
  // session is going on.
  bool IsIdle() const;

  void WriteLog(std::string_view text, int level, Colour colour) const {
    sink_.WriteLog(text, level, colour);
  }
  const LogSink& log_sink() const { return sink_; }

  // Arms or kills a timer and logs it as "<name> timer set\n" / "<name> timer kill\n".
  void SetTimerLogged(UINT id, std::int64_t period_ms) override;
  void KillTimerLogged(UINT id) override;

  // The port name as log lines show it.
  std::string PortNameForLog() const override;
  // "<port> Port Closed\n", written after the worker has closed a port.
  void LogPortClosed() override;
  void PortUnusable(const std::string& words) override { front_end_.OnPortError(words); }

  // The end of every session (see SessionEnd).
  void Disconnect(const EndCause& cause) override { session_end_.Disconnect(cause); }
  void Completed(int string) override;

  // What the parts ask of the session.
  void WriteFrame(std::span<const std::uint8_t> frame) override;
  void DiscardReceived() override;
  void BackToLines() override;
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  int BaudRate() const override { return fields_.m_nBaudRate; }
  bool DumpSegments() const override { return fields_.m_bDumpSegments; }
  bool SingleHandsetFound() const override { return fields_.single_handset_found; }
  bool DevelopmentMode() const override { return fields_.development_mode; }

  // What the parts hand over to each other.
  int LoadImage() override;
  const image_buffer_s& LoadedImage() const override { return image_store_.image(); }
  void OnDeviceVanished() override { session_end_.OnDeviceVanished(); }
  void OnReopenedAfterReset() override { dialogue_.OnReopenedAfterReset(); }
  void PresumeRestart() override { dialogue_.PresumeRestart(); }
  void FollowRestart() override;
  void ReopenForDialogue() override { search_.Reopen(); }
  bool ChooseArea() override;
  void StartTransfer() override;
  void RecordSession(const EndCause& cause) override;
  void SessionEnded() override;

  // The session's state and parts, for the front ends' OPEN and for tests.
  SessionFields& fields() { return fields_; }
  const SessionFields& fields() const { return fields_; }
  CCom& com() { return com_; }
  image_buffer_s& image() { return image_store_.image(); }
  VersionRecords& versions() { return versions_; }
  ModemImage& modem_image() { return image_store_.modem_image(); }
  ImageStore& image_store() { return image_store_; }
  ImageParser& image_parser() { return image_parser_; }
  PortDiscovery& discovery() { return discovery_; }
  TransferEngine& engine() { return engine_; }
  PortSearch& search() { return search_; }
  AtDialogue& dialogue() { return dialogue_; }

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  // What every session counts and steps through, back to a fresh start.
  void ResetCounters();
  // The end of a start whose image could not be loaded, from why.
  static EndCause CauseOf(const LoadFailure& failure);
  // How the session ended, for the cause its last step was given.
  SessionEnding ResolveEnding(const EndCause& cause) const;
  // The end of a session that only reads the handset's versions (OPTION_INFO_ONLY):
  // the versions and the policy's verdict recorded, the port closed before the download
  // command.
  void ReportVersions(const PolicyOptions& options);
  // Tells the front end, once per session.
  void TellEnd();
  // A running session ended in order because the program is ending: interrupted.
  void StopSession();
  // The program asked to end while the handset finished: it ends once no session runs.
  void QuitAfterFinish();
  LRESULT OnLogLine(WPARAM wparam, LPARAM lparam, int level);
  void OnLogView(LPARAM what);
  void OnDevMode(LPARAM what);
  void OnPortSetup();
  void OnStartUpgrade(LPARAM options);
  void OnStartDeviceCheck();
  void OnComNotify(WPARAM code, LPARAM value);
  void OnTimer(UINT id);
  void OnRxData();

  // The handset the last upgrade went to, for the read after it (OPTION_READ_BACK).
  struct UpgradedHandset {
    std::string adapter, usb_path;  // its adapter (an FTDI device key) and its place
    std::string port;               // its port's latest name
    int baud = 0;                   // the rate its connection began at
    std::string hardware;           // the hardware text it gave before the upgrade
    VersionRecords sent;            // the image side: the versions of the bytes sent
  };
  // A start: whether it reads back the last upgrade's handset, and what that means for
  // the search (its adapter only, or its port) and for the image (none is loaded).
  void BeginReadBack(LPARAM options);

  FrontEnd& front_end_;
  LogBook& log_book_;
  // The search's own bounds as the worker was made (a station's session: its adapter).
  std::string base_adapter_, base_usb_path_;
  std::optional<UpgradedHandset> upgraded_;
  bool read_back_ = false;        // the running session reads back upgraded_
  bool confirm_follows_ = false;  // OPTION_CONFIRM of the running session
  MemoryRegistry empty_registry_;
  Registry& registry_;
  Profile* profile_;
  LogSink sink_;
  SessionRecorder own_recorder_;
  SessionRecorder& recorder_;
  CCom com_;
  SessionFields fields_;
  // The image's and the handset's version records: the parser fills the first, the
  // AT dialogue the second, the version policy reads both.
  VersionRecords versions_;
  ImageParser image_parser_{*this, sink_, versions_};
  ImageStore image_store_{*this, sink_, image_parser_};
  PortDiscovery discovery_{registry_, sink_};
  TransferEngine engine_{*this, sink_};
  AdapterClaims claims_;
  SessionShared shared_;
  SessionEnd session_end_{*this, shared_, *this};
  PortSearch search_{*this, shared_, *this};
  AtDialogue dialogue_{*this, shared_, *this};
  bool end_untold_ = false;  // a session began whose end the front end was not told yet
  bool close_after_finish_ = false;  // WM_CLOSE came while the handset finished
  // Scratch space for one line or packet: as large as the receive ring.
  std::vector<std::uint8_t> rx_scratch_ = std::vector<std::uint8_t>(kRxRingSize + 1);
};

// A text read as a decimal integer the way the port setup's baud text is: leading
// blanks, an optional sign, then digits up to the first other character; no digits
// give 0.
int ParseDecimal(std::string_view text);

}  // namespace qv
