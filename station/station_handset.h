// One handset of a station: the main window's side of one worker's session, kept on
// the station's thread. It answers the worker as the command line does (the options
// decide the question, no dialog is shown), follows the session through the device
// check, the dialogue and the transfer, and says how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log_book.h"
#include "log/log_file.h"
#include "platform/adapter_lock.h"
#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "serial/serial_backend.h"
#include "session/session_report.h"
#include "session/upgrade_proc.h"
#include "station/worker_driver.h"

namespace qv {

class ImageShare;

enum class HandsetState {
  kChecking,     // the device check probes the port
  kTalking,      // the AT dialogue, the versions, the download entry
  kSending,      // the transfer
  kUpgraded,
  kRefused,
  kFailed,
  kInterrupted,
  kNoAnswer,     // no handset answered on the port (checked again later)
  kNotTaken,     // a handset the station did not take: it had all it was told to take
  kInfo,         // its versions were read and nothing was sent (--info)
  kConfirming,   // upgraded; its versions are read again after its restart (--confirm)
};

// What a station shows of one handset.
struct HandsetView {
  int number = 0;        // 1, 2, … in the order the station began with them
  std::string key;       // the station's name for it: AdapterIdentity of its adapter
  std::string adapter;   // the FTDI device key when the station began with it
  std::string adapter_serial;
  std::string usb_path;
  std::string port;      // now: the handset may come back under another name
  std::string handset_mmi;  // as read, once read
  HandsetState state = HandsetState::kChecking;
  int segments_total = 0;
  int segments_done = 0;
  std::chrono::steady_clock::time_point sending_since;
  std::string reason;    // why it was refused or failed; the completion text
  const char* result = "";  // "upgraded", "refused", "failed", "interrupted"; "" while running
  std::optional<SessionReport> session;  // the ended session
  std::chrono::system_clock::time_point started, ended;
  bool ended_flag = false;  // the worker has ended: nothing changes any more
  // Not taken because another upgrader on this machine holds the adapter.
  bool held_elsewhere = false;
  // --confirm: whether the handset came back running the image, and the session that
  // read its versions then (`session` stays the upgrade's).
  bool confirm_asked = false;
  bool confirmed = false;
  std::optional<SessionReport> read_back;

  bool is_handset() const {
    return state != HandsetState::kChecking && state != HandsetState::kNoAnswer &&
           state != HandsetState::kNotTaken;
  }
};

// What a handset tells its station, on the station's thread.
class HandsetHost {
 public:
  virtual ~HandsetHost() = default;
  // The view changed (state, progress, port).
  virtual void OnHandsetChanged(const HandsetView& view) = 0;
  // The device check found a handset: true when the station takes it; otherwise false
  // with `why_not` said for a station told to upgrade N handsets that has them all.
  virtual bool OnHandsetFound(const HandsetView& view, std::string* why_not) = 0;
  // The worker has ended; its result is final. The handset may be destroyed later, not
  // inside this call.
  virtual void OnHandsetEnded(const HandsetView& view) = 0;
};

struct HandsetSetup {
  std::string image;  // absolute path
  LPARAM option_bits = 0;
  std::optional<bool> answer;  // the same-version question; none: no
  bool dev = false;
  SerialBackend* serial = nullptr;
  Registry* registry = nullptr;
  ImageShare* image_share = nullptr;
  std::string log_path;  // empty: the lines are kept only in a small book
  bool keep_unanswered_log = true;  // false: a check where nobody answered leaves no file
  AdapterLocks* adapter_locks = nullptr;  // none: no lock against other upgraders
  bool confirm = false;  // the handset's versions read again after its upgrade
};

// What a station needs of one handset's session: its start, its end in order, and
// what it shows.
class StationSession {
 public:
  virtual ~StationSession() = default;
  // false (with the reason in the view) when the session could not begin.
  virtual bool Start() = 0;
  // Ends the session in order; the end arrives as HandsetHost::OnHandsetEnded. A check
  // still looking for a handset ends as not taken when `not_taken` says why.
  virtual void Interrupt(const std::string& not_taken = {}) = 0;
  virtual const HandsetView& view() const = 0;
};

class StationHandset final : public Window, public FrontEnd, public StationSession {
 public:
  // `own_registry`, when given, is the session's own view of the machine (setup.registry
  // points to it).
  StationHandset(MessageLoop& loop, HandsetHost& host, const HandsetSetup& setup, HandsetView view,
                 std::unique_ptr<Registry> own_registry = nullptr);
  ~StationHandset() override;

  // Starts the worker; false (with the reason in the view) when its thread could not be
  // started or its log file not written.
  bool Start() override;
  // Ends the session in order (the port closed); a handset being upgraded ends
  // "interrupted". A check still looking for a handset ends as not taken when
  // `not_taken` says why (the station has all it was told to take), otherwise as having
  // found none.
  void Interrupt(const std::string& not_taken = {}) override;
  const HandsetView& view() const override { return view_; }

  // FrontEnd (called on the worker's thread)
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  std::optional<PortSetupChoice> RunPortSetupDialog() override { return std::nullopt; }
  void ShowMessageBox(const std::string&, const std::string&, BoxIcon) override {}
  void ShowDetachedMessageBox(const std::string&, const std::string&) override {}
  void SetLogWindowVisible(bool) override {}
  void OnSessionEnd(const SessionEnding& end) override;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  void OnWorkerReady();
  LRESULT OnDeviceCount(int count);
  void OnWorkerEnd();
  // The session's result is known: the view says it and the worker is told to end.
  void End(HandsetState state, const char* result, std::string reason);
  void Changed();
  // --confirm: after the upgrade, the versions read until the handset answers or the
  // bound has passed.
  void BeginConfirm();
  void RetryConfirm();
  void OnReadBackEnd(const SessionEnding& end);

  HandsetHost& host_;
  std::unique_ptr<Registry> own_registry_;  // outlives the worker that reads it
  HandsetSetup setup_;
  HandsetView view_;
  LogBook book_;
  std::unique_ptr<LogFile> log_file_;
  int log_id_ = -1;
  SessionRecorder recorder_;
  std::unique_ptr<CUpgradeProc> proc_;
  WorkerDriver driver_;
  bool ended_ = false;       // the result is known
  bool interrupted_ = false;
  bool confirming_ = false;
  std::int64_t confirm_deadline_ms_ = 0;  // on the loop's clock
  std::optional<SessionReport> upgrade_session_;
};

}  // namespace qv
