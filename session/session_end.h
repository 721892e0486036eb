// The one end of every session: close the port, release the image, reset the
// session, kill every timer, and give the main window its buttons back.
#pragma once

namespace qv {

class CUpgradeWorker;

class SessionEnd {
 public:
  explicit SessionEnd(CUpgradeWorker& worker) : w_(worker) {}

  // n: the string the main window shows in a box; 0 for none; -1 sends nothing.
  void Disconnect(int n);
  // The cable watch: DSR dropped (value 0) outside the handset's restart.
  void OnDsrChange(long value);

 private:
  // Keeps what the session did for the report of the run.
  void Record(int n);
  CUpgradeWorker& w_;
};

}  // namespace qv
