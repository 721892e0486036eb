#include "sim/memory_modem_port.h"

namespace qv::sim {
namespace {

class MemoryModemDevice final : public ModemDevice {
 public:
  MemoryModemDevice(ModemHandsetModel& model, bool& open, Clock& clock)
      : model_(model), open_(open), clock_(clock) {
    open_ = true;
  }
  ~MemoryModemDevice() override { Close(); }
  bool Configure() override { return !model_.config().refuses_settings; }
  bool Write(std::span<const std::uint8_t> bytes) override {
    if (!open_) return false;
    if (!model_.taking_data()) {  // the bytes never leave: the write times out
      clock_.SleepFor(ModemWriteTotalMs(bytes.size()));
      return false;
    }
    clock_.SleepFor(model_.FromHost(bytes));
    return true;
  }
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
  bool closed_ = false;
};

}  // namespace

ModemHandsetModel& MemoryModemPortOpener::AddHandset(const std::string& port,
                                                     ModemHandsetConfig config) {
  Entry& e = ports_[port];
  e.model = std::make_unique<ModemHandsetModel>(std::move(config));
  return *e.model;
}

std::unique_ptr<ModemDevice> MemoryModemPortOpener::Open(const std::string& port) {
  auto it = ports_.find(port);
  if (it == ports_.end() || it->second.open) return nullptr;
  return std::make_unique<MemoryModemDevice>(*it->second.model, it->second.open, clock_);
}

}  // namespace qv::sim
