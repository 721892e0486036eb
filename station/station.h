// A station: every handset plugged into this machine upgraded in parallel, one worker
// each, as it comes.
//
// The station watches the machine's FTDI ports (the start-up search's discovery, on a
// fresh registry view) and gives each adapter that appears a session of its own: the
// device check on that one port, then the upgrade. It owns the set of sessions: which
// adapter belongs to which worker (a handset that comes back from its USB reset under
// another name stays with its worker), which adapters are done (not started again
// while they stay plugged in), and when a port where nobody answered is checked again.
// It runs on its loop's thread; the front end draws what the observer is told.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image_share.h"
#include "log/log_sink.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "serial/serial_backend.h"
#include "station/station_handset.h"

namespace qv {

struct StationOptions {
  std::string image;  // absolute path
  bool downgrade = false;
  bool force_bootloader = false;
  bool info = false;  // only the versions are read: nothing is sent to any handset
  bool confirm = false;  // each upgraded handset's versions read again after its restart
  bool dev = false;
  std::optional<bool> answer;  // --yes / --no; none: no
  // Port names ("ttyUSB0", "/dev/ttyUSB0") or adapter serial numbers; empty: every port.
  std::vector<std::string> ports;
  int handsets = 0;     // end after this many handsets have ended; 0: run until stopped
  std::string log_dir;  // each handset's log lines in a file of its own there
  // How often a fresh view is read (without hot-plug events: at least once a second).
  std::int64_t scan_ms = 500;
  // A port where no handset answered is checked again after this long.
  std::int64_t recheck_ms = 15000;
  // An adapter done with is new again once it has been gone this long (unplugged, not
  // merely re-enumerated by its handset's restart).
  std::int64_t forget_ms = 5000;
  ImageShare* image_share = nullptr;
  // The image file as it was when the run loaded it: a change is said once (the
  // sessions keep the bytes loaded then). None: not watched.
  std::optional<FileIdentity> image_file;
  // Keeps other upgraders on this machine off the adapters the station works with, and
  // the station off theirs; none: no locks.
  AdapterLocks* adapter_locks = nullptr;
  // Makes a registry view of the machine for one session. Each session reads a view of
  // its own, so that its search sees one snapshot and no other session's refresh lands
  // under it. None: the sessions read the station's view.
  std::function<std::unique_ptr<Registry>()> make_registry;
  // Makes one handset's session (`own_view` is what make_registry gave it). None: a
  // worker of its own with the setup given (StationHandset).
  std::function<std::unique_ptr<StationSession>(MessageLoop& loop, HandsetHost& host, const HandsetSetup& setup,
                                                const HandsetView& view, std::unique_ptr<Registry> own_view)>
      make_session;
};

class StationObserver {
 public:
  virtual ~StationObserver() = default;
  // A handset's view changed: found, its state, its progress, its port.
  virtual void OnHandsetChanged(const HandsetView& view) = 0;
  // A handset's session has ended with its result (a port where nobody answered ends
  // too, as kNoAnswer, and is not counted).
  virtual void OnHandsetEnded(const HandsetView& view) = 0;
  // Something the user should know about the run as a whole, once.
  virtual void OnNotice(const std::string& text) { (void)text; }
};

struct StationCounts {
  int upgraded = 0, refused = 0, failed = 0, interrupted = 0, running = 0;
  int read = 0;  // versions read, nothing sent (--info)
};

// "QV0001A-20261216T154002Z": the adapter's serial number (made safe as a file name)
// and the UTC time its session began, for the handset's report and log files.
std::string HandsetFileStem(const HandsetView& view);

class Station final : public Window, public HandsetHost {
 public:
  Station(MessageLoop& loop, StationOptions options, Registry& registry, SerialBackend& serial,
          StationObserver& observer);
  ~Station() override;

  // On the loop's thread: the first look at the ports, then one at every scan.
  void Start();
  // From any thread: the ports changed (a hot-plug event); they are looked at now.
  void Rescan();
  // From any thread: every running session is ended in order, then the loop quits with
  // 128 + `signo`.
  void Interrupt(int signo);

  const std::vector<HandsetView>& rows() const { return rows_; }
  StationCounts counts() const;
  // 0 when every handset that ended was upgraded, 1 when one was refused or failed,
  // 128 + the signal's number after a signal.
  int ExitCode() const;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  // HandsetHost (the station's handsets only)
  void OnHandsetChanged(const HandsetView& view) override;
  bool OnHandsetFound(const HandsetView& view, std::string* why_not) override;
  void OnHandsetEnded(const HandsetView& view) override;

  void Scan();
  // Says once that the image file is no longer the one the run loaded.
  void WatchImageFile();
  bool Wanted(const std::string& adapter, const std::string& port) const;
  bool PortInUse(const std::string& port) const;
  // The key the station knows `adapter` by: its own, or the one it had when it was
  // first seen (a clone chip's key gains or loses its USB path as its twin comes and goes).
  void StartHandset(const std::string& key, const std::string& adapter, const std::string& port);
  bool LimitReached() const { return options_.handsets > 0 && found_ >= options_.handsets; }
  // Ends the station once nothing runs any more and it has reason to end.
  void MaybeQuit();
  std::string LogPathFor(const HandsetView& view) const;

  StationOptions options_;
  Registry& registry_;
  SerialBackend& serial_;
  StationObserver& observer_;
  const LogSink no_log_;
  std::vector<HandsetView> rows_;
  // The adapter's row while it has one (a re-check reuses it).
  std::map<std::string, std::size_t> row_of_;
  std::map<std::string, std::unique_ptr<StationSession>> running_;
  std::vector<std::unique_ptr<StationSession>> ended_handsets_;  // freed at the next message
  // Adapters done with, and since when each has been missing from the view (-1: present).
  std::map<std::string, std::int64_t> done_;
  // Adapters where nobody answered, and when each is checked again.
  std::map<std::string, std::int64_t> recheck_at_;
  int found_ = 0;
  int ended_ = 0;
  int signal_ = 0;
  bool finishing_ = false;
  bool quit_ = false;
  bool image_change_said_ = false;
};

}  // namespace qv
