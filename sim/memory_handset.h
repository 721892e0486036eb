// The simulated handset behind an in-memory serial port, on a message loop's clock:
// what session tests upgrade. Its boot loader hears only 460800 baud unless the
// configuration names other rates.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/message_loop.h"
#include "serial/memory_serial_backend.h"
#include "sim/handset_model.h"

namespace qv::sim {

class MemoryHandset final : public Window, public HandsetLink {
 public:
  MemoryHandset(MessageLoop& loop, MemorySerialBackend& backend, const std::string& port,
                HandsetConfig config);
  ~MemoryHandset() override;

  HandsetModel& model() { return *model_; }
  MemorySerialBackend::Device& device() { return device_; }

  // HandsetLink
  void Send(std::span<const std::uint8_t> bytes) override;
  void UsbDetach() override;
  void UsbAttach() override;
  void DropDsr() override;
  int HostBaud() const override;
  void After(std::int64_t ms, std::function<void()> action) override;
  std::int64_t NowMs() const override;

 protected:
  LRESULT WindowProc(UINT msg, WPARAM wparam, LPARAM lparam) override;

 private:
  MemorySerialBackend::Device& device_;
  std::unique_ptr<HandsetModel> model_;
  std::map<UINT, std::function<void()>> actions_;
  UINT next_timer_ = 1;
};

}  // namespace qv::sim
