// Modem ports in memory, each with a simulated modem handset behind it; a write lasts
// as long as the handset is busy with it, on the given clock, and one the handset does
// not take times out as on a real port.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "modem/modem_port.h"
#include "platform/clock.h"
#include "sim/modem_handset_model.h"

namespace qv::sim {

class MemoryModemPortOpener final : public ModemPortOpener {
 public:
  explicit MemoryModemPortOpener(Clock& clock) : clock_(clock) {}
  ModemHandsetModel& AddHandset(const std::string& port, ModemHandsetConfig config = {});
  std::unique_ptr<ModemDevice> Open(const std::string& port, const StopRequest& stop) override;

 private:
  struct Entry {
    std::unique_ptr<ModemHandsetModel> model;
    bool open = false;
  };
  Clock& clock_;
  std::map<std::string, Entry> ports_;
};

}  // namespace qv::sim
