// What the session's own parts (the port search, the AT dialogue, the session's
// end) ask of the worker that composes them, and the pieces of the session they
// share. Each part adds a small interface of its own for what it hands over to the
// other parts; the worker implements them all.
#pragma once

#include <cstdint>
#include <string>

#include "image/version_records.h"
#include "log/log_writer.h"
#include "platform/clock.h"
#include "platform/front_end.h"
#include "platform/profile.h"
#include "platform/win_types.h"
#include "serial/ccom.h"
#include "serial/port_discovery.h"
#include "session/adapter_claims.h"
#include "session/session_fields.h"
#include "session/session_report.h"

namespace qv {

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // Arms or kills one of the worker's timers, with its log line.
  virtual void SetTimerLogged(UINT id, std::int64_t period_ms) = 0;
  virtual void KillTimerLogged(UINT id) = 0;

  virtual void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  virtual LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Ends the session, for the cause given.
  virtual void Disconnect(const EndCause& cause) = 0;

  // The port name as log lines show it; "<port> Port Closed\n" after a close.
  virtual std::string PortNameForLog() const = 0;
  virtual void LogPortClosed() = 0;
  // A port could not be used, for the reason `words` give (a new reason this session).
  virtual void PortUnusable(const std::string& words) { (void)words; }
};

// The session's pieces that its parts share; the worker owns them.
struct SessionShared {
  const LogWriter& log;
  CCom& com;
  Hwnd owner;  // the worker's window, where the port's notifications go
  SessionFields& fields;
  VersionRecords& versions;
  PortDiscovery& discovery;
  Profile* profile;  // none: settings are not saved
  SessionRecorder& recorder;
  Clock& clock;
  AdapterClaims& claims;
};

}  // namespace qv
