// The simulated handset on a pseudo-terminal, in real time: the upgrader opens the
// pseudo-terminal's slave through a stable symbolic link, and at the handset's USB
// reset the pseudo-terminal goes away and a new one appears behind the same link.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sim/handset_model.h"

namespace qv::sim {

class PtyHandset final : public HandsetLink {
 public:
  PtyHandset(std::string link, HandsetConfig config);
  ~PtyHandset() override;

  // Creates the first pseudo-terminal; false (with `error`) when it cannot.
  bool Start(std::string* error);
  // After the next USB reset the handset comes back behind `link`-2 instead of `link`,
  // and the registry file `registry_file` names the new link wherever it named the
  // old one: the same adapter under a new name.
  void RenameAtReset(std::string registry_file) { rename_registry_ = std::move(registry_file); }
  // At the download command the upgrader's process (its pid read from `pid_file` then)
  // is stopped for `ms` as a busy machine stops it: before the handset's "OK" goes out,
  // or after the upgrader has read it.
  void StallUpgraderAtDownload(bool before_ok, std::string pid_file, std::int64_t ms) {
    stall_before_ok_ = before_ok;
    stall_pid_file_ = std::move(pid_file);
    stall_ms_ = ms;
  }
  // Says on standard output when the USB device goes ("unplugged PATH") and when it is
  // back ("plugged PATH"), for a bench that mirrors them on a real USB bus.
  void AnnounceUsb() { announce_usb_ = true; }
  // At its first restart the handset says "gate PATH" and waits (up to 30 s) until the
  // file `gate` exists before it goes: a bench restarts several handsets at one moment.
  void RestartGate(std::string gate) { gate_ = std::move(gate); }
  // Serves until `done` says so (checked between events) or a signal asks to stop.
  void Run(const std::function<bool()>& done);

  HandsetModel& model() { return *model_; }
  const std::string& link() const { return link_; }

  // HandsetLink
  void Send(std::span<const std::uint8_t> bytes) override;
  void UsbDetach() override;
  void UsbAttach() override;
  void DropDsr() override {}
  int HostBaud() const override;
  void After(std::int64_t ms, std::function<void()> action) override;
  std::int64_t NowMs() const override;
  void AtDownloadCommand(bool before_ok) override;

 private:
  bool OpenPty(std::string* error);
  void ClosePty();

  // Names the current link in the registry file where it named `old_link`.
  void RenameInRegistry(const std::string& old_link);

  std::string link_;
  std::string first_link_;
  std::string rename_registry_;  // empty: the handset keeps its name
  std::unique_ptr<HandsetModel> model_;
  int LiveBaud() const;

  int master_ = -1;
  // The upgrader's rate when the bytes being handled were seen to arrive (-1: none).
  int arrival_baud_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between the upgrader's opens
  std::multimap<std::int64_t, std::function<void()>> actions_;
  bool stall_before_ok_ = false;
  std::string stall_pid_file_;  // empty: the upgrader is never stalled
  std::int64_t stall_ms_ = 0;
  bool announce_usb_ = false;
  std::string gate_;  // empty, or passed: restarts go at once
};

}  // namespace qv::sim
