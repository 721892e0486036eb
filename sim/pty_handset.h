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

 private:
  bool OpenPty(std::string* error);
  void ClosePty();

  std::string link_;
  std::unique_ptr<HandsetModel> model_;
  int LiveBaud() const;

  int master_ = -1;
  // The upgrader's rate when the bytes being handled were seen to arrive (-1: none).
  int arrival_baud_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between the upgrader's opens
  std::multimap<std::int64_t, std::function<void()>> actions_;
};

}  // namespace qv::sim
