// The one end of every session: close the port, release the image, reset the
// session, kill every timer, and give the main window its buttons back.
#pragma once

#include "session/session_host.h"

namespace qv {

// What the end asks of the worker, which knows every part.
class EndSteps {
 public:
  virtual ~EndSteps() = default;
  // Keeps what the session did, and how it ended, for the report of the run.
  virtual void RecordSession(const EndCause& cause) = 0;
  // Every part of the session back to a fresh start.
  virtual void ResetSession() = 0;
  // The end is through (port closed, buttons given back): the front end is told how the
  // session ended.
  virtual void SessionEnded() = 0;
};

class SessionEnd {
 public:
  SessionEnd(SessionHost& host, const SessionShared& shared, EndSteps& steps)
      : host_(host), s_(shared), steps_(steps), log_(shared.log) {}

  // The session's last step: how it ended is decided here, from the cause alone.
  void Disconnect(const EndCause& cause);
  // The cable watch: DSR dropped (value 0) outside the handset's restart.
  void OnDsrChange(long value);
  // The port's device vanished outside the handset's restart: on a USB-serial
  // adapter that is how a pulled cable shows itself, as its DSR line goes with it.
  void OnDeviceVanished();
  // The cable watch ended the session. A vanished device keeps reporting until its
  // port is closed: once the loss has been handled, the rest is nothing new.
  bool cable_lost() const { return cable_lost_; }
  // At every start: the next loss is news again.
  void Reset() { cable_lost_ = false; }

 private:
  void CableLost();

  SessionHost& host_;
  SessionShared s_;
  EndSteps& steps_;
  const LogWriter& log_;
  bool cable_lost_ = false;
};

}  // namespace qv
