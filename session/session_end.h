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
  // The port's device vanished outside the handset's restart: on a USB-serial
  // adapter that is how a pulled cable shows itself, as its DSR line goes with it.
  void OnDeviceVanished();
  // A vanished device keeps reporting until its port is closed: after the first
  // report has ended the session, the rest are nothing new.
  bool vanish_handled() const { return vanish_handled_; }
  // At every start: the next vanish is news again.
  void Reset() { vanish_handled_ = false; }

 private:
  void CableLost();

  CUpgradeWorker& w_;
  bool vanish_handled_ = false;
};

}  // namespace qv
