// The adapters a session holds against other upgraders on this machine.
//
// A session claims the adapter of every port before it opens it, and holds the claim to
// its end: through the search, the device check's hand-over to the upgrade, and the
// handset's restart under another name. A search lets go of the adapters where no
// handset answered once it is over.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "log/log_writer.h"
#include "platform/adapter_lock.h"
#include "serial/port_discovery.h"

namespace qv {

struct ClaimRefusal {
  std::string words;  // for the user: which port, and who has it
  int holder_pid = 0;  // 0: not known
};

class AdapterClaims {
 public:
  // No `locks`: nothing is claimed (a session with a port of its own, as in tests).
  AdapterClaims(AdapterLocks* locks, const PortDiscovery& discovery, const LogWriter& log)
      : locks_(locks), discovery_(discovery), log_(log) {}

  // Claims `port`'s adapter for this session (held already: nothing to do). False when
  // another upgrader holds it, with why in `refusal`. A lock that cannot be made at all
  // is logged and does not keep the user from the handset.
  bool Claim(const std::string& port, ClaimRefusal* refusal);
  // A search's attempt where nobody answered: its adapter is let go at once, so that a
  // search holds an adapter only while it probes it or once its handset answered.
  // The adapter a finished search kept stays held through the searches that follow in
  // the session (the upgrade's search after the device check).
  void Release(const std::string& port);
  // The search is over: only `port`'s adapter stays held (none: nothing does), to the
  // session's end.
  void KeepOnly(const std::string& port);
  void ReleaseAll() {
    held_.clear();
    kept_.clear();
  }

  // The lock's name for a port: its FTDI adapter's key (which stays with the handset
  // across its restart), else the device node's numbers; empty for a name that is no
  // device (its open fails on its own).
  std::string KeyOf(const std::string& port) const;

 private:
  AdapterLocks* locks_;
  const PortDiscovery& discovery_;
  const LogWriter& log_;
  std::map<std::string, std::unique_ptr<AdapterLock>> held_;
  std::string kept_;
  std::string problem_said_;
};

}  // namespace qv
