#include "sim/memory_modem_port.h"

#include <algorithm>

namespace qv::sim {
namespace {

class MemoryModemDevice final : public ModemDevice {
 public:
  MemoryModemDevice(ModemHandsetModel& model, bool& open, Clock& clock, const StopRequest& stop)
      : model_(model), open_(open), clock_(clock), stop_(stop) {
    open_ = true;
  }
  ~MemoryModemDevice() override { Close(); }
  bool Configure() override { return !model_.config().refuses_settings; }
  bool Write(std::span<const std::uint8_t> bytes, std::int64_t limit_ms) override {
    if (!open_ || stop_.requested()) return false;
    if (!model_.taking_data()) {  // the bytes never leave: the write times out
      clock_.SleepFor(limit_ms);
      return false;
    }
    // The handset takes them, but holds the line for as long as it is busy with them:
    // longer than the write may wait, and the write has failed.
    const std::int64_t busy = model_.FromHost(bytes);
    clock_.SleepFor(std::min(busy, limit_ms));
    return busy <= limit_ms;
  }
  bool PacedByHandset() const override { return true; }
  std::size_t Available() override { return open_ ? model_.Available() : 0; }
  std::size_t Read(std::uint8_t* buffer, std::size_t room) override {
    return open_ ? model_.Read(buffer, room) : 0;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    open_ = false;
  }

 private:
  ModemHandsetModel& model_;
  bool& open_;
  Clock& clock_;
  const StopRequest& stop_;
  bool closed_ = false;
};

}  // namespace

ModemHandsetModel& MemoryModemPortOpener::AddHandset(const std::string& port,
                                                     ModemHandsetConfig config) {
  Entry& e = ports_[port];
  e.model = std::make_unique<ModemHandsetModel>(std::move(config));
  return *e.model;
}

std::unique_ptr<ModemDevice> MemoryModemPortOpener::Open(const std::string& port,
                                                         const StopRequest& stop) {
  auto it = ports_.find(port);
  if (it == ports_.end() || it->second.open) return nullptr;
  return std::make_unique<MemoryModemDevice>(*it->second.model, it->second.open, clock_, stop);
}

}  // namespace qv::sim
