// Finding the port the handset answers on, and connecting to it for the session.
//
// A search tries every candidate port six times, alternating 115200 and 460800 baud
// pass by pass, with a probe and the first AT steps; a device check only reports how
// many handsets answered, an upgrade goes on to connect to the one found (or to the
// port chosen by hand). The connection is retried up to ten times; the handset's USB
// reset into its boot loader is followed by reopening the port.
#pragma once

#include <string>

#include "image/image_buffer.h"
#include "platform/win_types.h"
#include "session/session_host.h"

namespace qv {

// What the search hands over to the rest of the session.
class SearchSteps {
 public:
  virtual ~SearchSteps() = default;
  // Every start begins as on a fresh worker.
  virtual void BeginSession() = 0;
  // START's image, loaded and checked: 1, or 0 when the upgrade cannot go on (a
  // reason was posted).
  virtual int LoadImage() = 0;
  virtual const image_buffer_s& LoadedImage() const = 0;
  // The port's device vanished outside the handset's restart.
  virtual void OnDeviceVanished() = 0;
  // The port reopened after the handset's reset into its boot loader.
  virtual void OnReopenedAfterReset() = 0;
  // The port's device vanished after the download command went out but before its
  // "OK" was read: the handset took the command and restarted on its own clock.
  virtual void PresumeRestart() = 0;
};

class PortSearch {
 public:
  PortSearch(SessionHost& host, const SessionShared& shared, SearchSteps& steps)
      : host_(host), s_(shared), steps_(steps), log_(shared.log) {}

  void StartDeviceCheck();
  void StartUpgrade(LPARAM options);
  void com_port_test(bool upgrade);
  void ConnectPort();

  void OnOpenResult(int error);
  void OnEventError(int error);
  // The handset's restart into its boot loader, found by the dialogue instead of by a
  // port event (the rate change failed on the vanished device and closed the port):
  // the port is reopened as after a USB reset.
  void FollowRestart();
  // The session's port closed and opened again as it is: the AT dialogue starts over.
  void Reopen();
  // The probed port's device vanished or its DSR dropped during the search: the
  // attempt ends without an answer. Nothing when no port is open.
  void OnAttemptPortLost();
  bool Searching() const { return !s_.fields.m_bUpgradePart; }

  void OnPortSearchExpiry();
  void OnWaitComRestoreExpiry();
  void OnConnectResponseExpiry();

  // Back to a fresh start, at every session's start and end.
  void Reset();

  int m_nAtRetransmit = 0;   // connection attempts of this session
  int m_nMpuResetRetry = 0;  // the handset's USB resets followed
  // The FTDI device key of the session's port, which names the adapter (its serial
  // number, or where it is plugged in) and the channel: a handset that comes back from
  // its USB reset under another name is found by it. Set when the session connects.
  std::string m_strAdapter;
  std::string adapter_usb_path;  // where that adapter is plugged in, when the view says
  int connect_baud = 0;          // the rate the session's connection began at
  int m_nAdapterRenames = 0;  // the session's port followed to a new name

 private:
  void Evaluate(bool upgrade);
  // A reopen after the USB reset failed because the port's name is gone: when the
  // refreshed registry view shows the port's adapter under exactly one other name,
  // the session goes on there. True when it reopened.
  bool FollowAdapter(int error);
  // Opens the session's port. After its handset's reset a session whose adapter is known
  // first asks the refreshed view whose the name is now: Linux gives a freed name to
  // whichever device comes back first, and that may be another handset of the bench. The name is
  // reopened only while it is still this adapter's; otherwise the adapter is followed to
  // its one other name, or the reopen waits as after an open that failed.
  void OpenSessionPort();
  // Claims the adapter of the session's port against other upgraders; false (said
  // once, and recorded) when another one holds it.
  bool ClaimPort();
  // A search's attempt on the port ended without an answer: its adapter is let go
  // (one where the handset answered in an earlier pass stays held).
  void ReleaseUnanswered();
  void SendProbe();
  // Closes the port if it is open and writes the port-closed note.
  void CloseQuietly();
  // An attempt without an answer is counted, its port closed, the pause armed.
  void EndUnansweredAttempt();

  SessionHost& host_;
  SessionShared s_;
  SearchSteps& steps_;
  const LogWriter& log_;
};

}  // namespace qv
