// The adapters a session holds against other upgraders on this machine.
//
// A session claims the adapter of every port before it opens it, and holds the claim to
// its end: through the search, the device check's hand-over to the upgrade, and the
// handset's restart under another name. A search lets go of the adapters where no
// handset answered once it is over.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "log/log_writer.h"
#include "platform/adapter_lock.h"
#include "serial/port_discovery.h"

namespace qv {

struct ClaimRefusal {
  std::string words;  // for the user: which port, and who has it or what to mend
  int holder_pid = 0;  // 0: not known
  bool no_lock = false;  // nobody holds it, but no lock could be had
};

class AdapterClaims {
 public:
  // No `locks`: nothing is claimed (a session with a port of its own, as in tests).
  AdapterClaims(AdapterLocks* locks, const PortDiscovery& discovery, const LogWriter& log)
      : locks_(locks), discovery_(discovery), log_(log) {}

  // Claims `port`'s adapter for this session (held already: nothing to do). False when
  // another upgrader holds it or no lock could be had at all, with why in `refusal`:
  // the port is never used without its lock.
  bool Claim(const std::string& port, ClaimRefusal* refusal);
  // A search's attempt where nobody answered: its adapter is let go at once, so that a
  // search holds an adapter only while it probes it or once its handset answered.
  // The adapter a finished search kept stays held through the searches that follow in
  // the session (the upgrade's search after the device check).
  void Release(const std::string& port);
  // The search is over: only `port`'s adapter stays held (none: nothing does), to the
  // session's end.
  void KeepOnly(const std::string& port);
  // The session is over: every adapter is let go but the pinned ones.
  void ReleaseAll();
  // What is held now stays held past the session's end, through the sessions that
  // follow, until Unpin or the end of the worker: the look at a handset after its
  // upgrade reads the same handset, and no other upgrader may take it meanwhile.
  void PinHeld();
  void Unpin();

  // The lock's name for a port, the same for every spelling of it and for every name
  // its adapter has after a restart: where its USB adapter is plugged in; for a device
  // that is no USB device's, the registry view's adapter (matched by name or by
  // device), else the device node's numbers; empty for a name that is no device and no
  // adapter's (its open fails on its own).
  std::string KeyOf(const std::string& port) const;

 private:
  AdapterLocks* locks_;
  const PortDiscovery& discovery_;
  const LogWriter& log_;
  std::map<std::string, std::unique_ptr<AdapterLock>> held_;
  std::string kept_;
  std::set<std::string> pinned_;
};

}  // namespace qv
