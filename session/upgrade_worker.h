// CUpgradeWorker: the session worker, a hidden window on the worker thread.
//
// It owns the serial port, the log and all session state. Nothing calls into it: it
// is driven by messages from the main window, from the serial port and from the log
// sink, and by its timers, and it reports to the main window only by messages.
#pragma once

#include <string>
#include <string_view>

#include "image/image_buffer.h"
#include "image/image_parser.h"
#include "image/image_store.h"
#include "image/version_policy.h"
#include "image/version_records.h"
#include "log/log_book.h"
#include "log/log_sink.h"
#include "platform/message_loop.h"
#include "platform/profile.h"
#include "protocol/transfer_engine.h"
#include "platform/registry.h"
#include "serial/ccom.h"
#include "serial/port_discovery.h"
#include "platform/front_end.h"
#include "session/at_dialogue.h"
#include "session/port_search.h"
#include "session/session_end.h"
#include "session/session_fields.h"
#include "session/session_report.h"

namespace qv {

// The image the modem procedure sends, prepared at OPEN.
struct ModemImage {
  std::string modem_image_path;
  bool modem_image_ready = false;
};

struct WorkerServices {
  FrontEnd& front_end;
  SerialBackend& serial;
  LogBook& log_book;
  Registry* registry = nullptr;  // none: an empty registry (no ports)
  Profile* profile = nullptr;    // none: settings are not saved
  SessionRecorder* recorder = nullptr;  // none: the worker keeps the record to itself
};

class CUpgradeWorker final : public Window {
 public:
  CUpgradeWorker(MessageLoop& loop, const WorkerServices& services);
  ~CUpgradeWorker() override;

  // The hidden window's title.
  static constexpr std::string_view kTitle = "made by KELD";

  void ResetSession();
  // At every start: whatever a session reads begins as in a fresh worker, and a
  // session still running (a start the front end should not have sent) is ended
  // first, quietly.
  void BeginSession();
  // No port open or opening and none of the worker's timers armed: nothing of a
  // session is going on.
  bool IsIdle() const;

  void WriteLog(std::string_view text, int level, Colour colour) const {
    sink_.WriteLog(text, level, colour);
  }
  const LogSink& log_sink() const { return sink_; }

  // Arms or kills a timer and logs it as "<name> timer set\n" / "<name> timer kill\n".
  void SetTimerLogged(UINT id, std::int64_t period_ms);
  void KillTimerLogged(UINT id);

  // The port name as log lines show it.
  std::string PortNameForLog() const;
  // "<port> Port Closed\n", written after the worker has closed a port.
  void LogPortClosed();

  // The end of every session (see SessionEnd).
  void Disconnect(int n) { session_end_.Disconnect(n); }

  SessionEnd& session_end() { return session_end_; }
  SessionFields& fields() { return fields_; }
  const SessionFields& fields() const { return fields_; }
  CCom& com() { return com_; }
  FrontEnd& front_end() const { return front_end_; }
  image_buffer_s& image() { return image_; }
  VersionRecords& versions() { return versions_; }
  ModemImage& modem_image() { return modem_image_; }
  ImageStore& image_store() { return image_store_; }
  ImageParser& image_parser() { return image_parser_; }
  VersionPolicy& policy() { return policy_; }
  PortDiscovery& discovery() { return discovery_; }
  TransferEngine& engine() { return engine_; }
  PortSearch& search() { return search_; }
  AtDialogue& dialogue() { return dialogue_; }
  Profile* profile() const { return profile_; }
  SessionRecorder& recorder() { return recorder_; }
  SessionReport& report() { return recorder_.current(); }

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  // What every session counts and steps through, back to a fresh start.
  void ResetCounters();
  LRESULT OnLogLine(WPARAM wparam, LPARAM lparam, int level);
  void OnLogView(LPARAM what);
  void OnDevMode(LPARAM what);
  void OnPortSetup();
  void OnStartUpgrade(LPARAM options);
  void OnStartDeviceCheck();
  void OnComNotify(WPARAM code, LPARAM value);
  void OnTimer(UINT id);
  void OnRxData();

  FrontEnd& front_end_;
  LogBook& log_book_;
  MemoryRegistry empty_registry_;
  Registry& registry_;
  Profile* profile_;
  LogSink sink_;
  SessionRecorder own_recorder_;
  SessionRecorder& recorder_;
  CCom com_;
  SessionFields fields_;
  image_buffer_s image_;
  VersionRecords versions_;
  ModemImage modem_image_;
  SessionEnd session_end_{*this};
  ImageStore image_store_{*this};
  ImageParser image_parser_{*this};
  VersionPolicy policy_{*this};
  PortDiscovery discovery_{registry_, sink_};
  TransferEngine engine_{*this};
  PortSearch search_{*this};
  AtDialogue dialogue_{*this};
  // Scratch space for one line or packet: as large as the receive ring.
  std::vector<std::uint8_t> rx_scratch_ = std::vector<std::uint8_t>(kRxRingSize + 1);
};

// A text read as a decimal integer the way the port setup's baud text is: leading
// blanks, an optional sign, then digits up to the first other character; no digits
// give 0.
int ParseDecimal(std::string_view text);

}  // namespace qv
