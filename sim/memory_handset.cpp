#include "sim/memory_handset.h"

namespace qv::sim {

MemoryHandset::MemoryHandset(MessageLoop& loop, MemorySerialBackend& backend,
                             const std::string& port, HandsetConfig config)
    : Window(loop), device_(backend.AddPort(port)) {
  // In memory the line's rate is exact, so the boot loader is as deaf to other rates
  // as a real one: a session that talks to it at the wrong rate is not heard.
  if (config.boot_loader_bauds.empty()) config.boot_loader_bauds = {460800};
  model_ = std::make_unique<HandsetModel>(std::move(config), *this);
  device_.SetDsr(true);
  device_.OnWrite([this](std::span<const std::uint8_t> bytes) { model_->FromHost(bytes); });
}

MemoryHandset::~MemoryHandset() {
  device_.OnWrite(nullptr);
  DestroyWindow();
}

void MemoryHandset::Send(std::span<const std::uint8_t> bytes) { device_.Send(bytes); }
void MemoryHandset::UsbDetach() { device_.Vanish(); }
void MemoryHandset::UsbAttach() {
  device_.Reappear();
  model_->OnReopened();
}
void MemoryHandset::DropDsr() { device_.SetDsr(false); }
int MemoryHandset::HostBaud() const { return device_.IsOpen() ? device_.settings().baud : 0; }
std::int64_t MemoryHandset::NowMs() const { return loop().clock().NowMs(); }

void MemoryHandset::After(std::int64_t ms, std::function<void()> action) {
  const UINT id = next_timer_++;
  actions_[id] = std::move(action);
  SetTimer(id, std::max<std::int64_t>(ms, 1));
}

LRESULT MemoryHandset::WindowProc(UINT msg, WPARAM wparam, LPARAM) {
  if (msg != WM_TIMER) return 0;
  const UINT id = static_cast<UINT>(wparam);
  KillTimer(id);
  auto it = actions_.find(id);
  if (it == actions_.end()) return 0;
  auto action = std::move(it->second);
  actions_.erase(it);
  action();
  return 0;
}

}  // namespace qv::sim
