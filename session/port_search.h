// Finding the port the handset answers on, and connecting to it for the session.
//
// A search tries every candidate port six times, alternating 115200 and 460800 baud
// pass by pass, with a probe and the first AT steps; a device check only reports how
// many handsets answered, an upgrade goes on to connect to the one found (or to the
// port chosen by hand). The connection is retried up to ten times; the handset's USB
// reset into its boot loader is followed by reopening the port.
#pragma once

#include "platform/win_types.h"

namespace qv {

class CUpgradeWorker;

class PortSearch {
 public:
  explicit PortSearch(CUpgradeWorker& worker) : w_(worker) {}

  void StartDeviceCheck();
  void StartUpgrade(LPARAM options);
  void com_port_test(bool upgrade);
  void ConnectPort();

  void OnOpenResult(int error);
  void OnEventError(int error);

  void OnPortSearchExpiry();
  void OnWaitComRestoreExpiry();
  void OnConnectResponseExpiry();

 private:
  void Evaluate(bool upgrade);
  // A reopen after the USB reset failed because the port's name is gone: when the
  // refreshed registry view shows the port's adapter under exactly one other name,
  // the session goes on there. True when it reopened.
  bool FollowAdapter(int error);
  void SendProbe();
  // Closes the port if it is open and writes the port-closed note.
  void CloseQuietly();

  CUpgradeWorker& w_;
};

}  // namespace qv
