/*
 * Plays serial ports in memory: the backend maps device paths to Device objects, and Open hands
 * the owner a Connection that acts on one of them. Bytes from Device::Send go to the events object
 * given to Open, and bytes from Connection::Write go to the far end's handler or into a buffer.
 * The device's mu_ guards its state; events and handlers are called after it is released, so they
 * may call back into the device. open_by_ names the connection in charge, and Close and Vanish
 * clear it.
 */
#include "serial/memory_serial_backend.h"

#include <cerrno>
#include <utility>

namespace qv {

// Holds a plain pointer, so the backend that owns the Device must outlive the connection. It is in
// charge only while open_by_ points at it; after Vanish, or when the open was refused, its calls
// leave the device unchanged.
class MemorySerialBackend::Device::Connection final : public SerialConnection {
 public:
  explicit Connection(Device* device) : device_(device) {}
  ~Connection() override { Close(); }

  bool Write(std::span<const std::uint8_t> block) override {
    std::function<void(std::span<const std::uint8_t>)> handler;
    {
      std::lock_guard lock(device_->mu_);
      if (!IsCurrentLocked()) return true;  // the device is gone: the write fails quietly
      handler = device_->on_write_;
      // Kept for TakeWritten unless a far end takes the bytes itself.
      if (!handler) device_->written_.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    if (handler) handler(block);
    return true;
  }

  // Write finishes before it returns, so no block is left pending here.
  void StopWrite() override {}

  int SetBaudrate(int baud) override {
    std::lock_guard lock(device_->mu_);
    if (!IsCurrentLocked()) return EIO;
    // With FailBaudChanges(EIO, 2) the first two calls return EIO and keep the old rate; the third
    // sets it.
    if (device_->baud_failures_ > 0) {
      --device_->baud_failures_;
      return device_->baud_error_;
    }
    device_->settings_.baud = baud;
    return 0;
  }

  void Close() override {
    std::lock_guard lock(device_->mu_);
    // A connection that outlived Vanish may be closed after another has opened the device; without
    // this check it would shut the newer one.
    if (IsCurrentLocked()) {
      device_->open_by_ = nullptr;
      device_->events_.reset();
      device_->dtr_ = false;
    }
  }

 private:
  bool IsCurrentLocked() const { return device_->open_by_ == this; }
  Device* device_;
};

void MemorySerialBackend::Device::Send(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<SerialEvents> events;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the events object alive through the calls below, even if the port is closed
    // meanwhile.
    events = events_;
  }
  if (!events) return;
  events->OnReceived(bytes);
  events->OnRxEvent();
}

void MemorySerialBackend::Device::Send(std::string_view text) {
  Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void MemorySerialBackend::Device::SetDsr(bool on) {
  std::shared_ptr<SerialEvents> events;
  {
    std::lock_guard lock(mu_);
    dsr_ = on;
    events = events_;
  }
  if (events) events->OnDsrChange(on);
}

void MemorySerialBackend::Device::Vanish() {
  std::shared_ptr<SerialEvents> events;
  bool dsr_dropped = false;
  {
    std::lock_guard lock(mu_);
    // A second call must stop here, or dsr_before_vanish_ would be overwritten with the already
    // dropped line.
    if (vanished_) return;
    vanished_ = true;
    events = std::move(events_);
    open_by_ = nullptr;
    dtr_ = false;
    dsr_before_vanish_ = dsr_;
    dsr_dropped = std::exchange(dsr_, false);
  }
  if (!events) return;
  // The modem lines go with the device, before the port notices it is gone.
  if (dsr_dropped) events->OnDsrChange(false);
  events->OnEventError(kDeviceVanished);
}

void MemorySerialBackend::Device::Reappear() {
  std::lock_guard lock(mu_);
  if (!vanished_) return;
  vanished_ = false;
  dsr_ = dsr_before_vanish_;
}

void MemorySerialBackend::Device::FailOpens(int error, int count) {
  std::lock_guard lock(mu_);
  open_error_ = error;
  open_failures_ = count;
}

void MemorySerialBackend::Device::FailBaudChanges(int error, int count) {
  std::lock_guard lock(mu_);
  baud_error_ = error;
  baud_failures_ = count;
}

void MemorySerialBackend::Device::OnWrite(
    std::function<void(std::span<const std::uint8_t>)> handler) {
  std::lock_guard lock(mu_);
  on_write_ = std::move(handler);
}

bool MemorySerialBackend::Device::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_by_ != nullptr;
}

bool MemorySerialBackend::Device::dtr() const {
  std::lock_guard lock(mu_);
  return dtr_;
}

int MemorySerialBackend::Device::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

LineSettings MemorySerialBackend::Device::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

std::string MemorySerialBackend::Device::TakeWritten() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

MemorySerialBackend::Device& MemorySerialBackend::AddPort(const std::string& name) {
  std::lock_guard lock(mu_);
  // Adding a known port again returns the same Device with its state; the map holds pointers, so
  // the reference stays valid as ports are added.
  auto& slot = devices_[DevicePathOf(name)];
  if (!slot) slot = std::make_unique<Device>();
  return *slot;
}

MemorySerialBackend::Device* MemorySerialBackend::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(DevicePathOf(name));
  return it == devices_.end() ? nullptr : it->second.get();
}

std::unique_ptr<SerialConnection> MemorySerialBackend::Open(const std::string& name,
                                                            const LineSettings& settings,
                                                            std::shared_ptr<SerialEvents> events) {
  Device* device = Find(name);
  if (device == nullptr) {
    events->OnOpenResult(ENOENT, false);
    events->OnLog(OpenFailText(name, ENOENT));
    return nullptr;
  }
  auto connection = std::make_unique<Device::Connection>(device);
  int error = 0;
  bool handle_open = false;
  {
    // A vanished or busy device is refused before the scripted failures are looked at, so such an
    // open does not use up FailOpens' count.
    std::lock_guard lock(device->mu_);
    if (device->vanished_) {
      error = ENOENT;
    } else if (device->open_by_ != nullptr) {
      error = EBUSY;
    } else if (device->open_failures_ > 0) {
      --device->open_failures_;
      error = device->open_error_;
    } else {
      // From here the port counts as open even if its setup fails: a byte_size of 9 gives EINVAL
      // with handle_open true, dtr_ stays false, and further opens get EBUSY until this connection
      // is closed.
      handle_open = true;
      ++device->opens_;
      device->open_by_ = connection.get();
      device->events_ = events;
      const bool size_ok = settings.byte_size >= 5 && settings.byte_size <= 8;
      if (!size_ok) {
        error = EINVAL;
      } else {
        // Like a driver: texts and stop bits it does not know keep what it had.
        LineSettings& now = device->settings_;
        now.baud = settings.baud;
        now.byte_size = settings.byte_size;
        if (settings.parity == "NONE" || settings.parity == "EVEN" || settings.parity == "ODD") {
          now.parity = settings.parity;
        }
        if (settings.stop_bits == 1 || settings.stop_bits == 2) now.stop_bits = settings.stop_bits;
        device->dtr_ = true;
      }
    }
  }
  events->OnOpenResult(error, handle_open);
  if (error != 0) {
    events->OnLog(handle_open ? SetupFailText(name, error) : OpenFailText(name, error));
    if (auto hint = OpenFailHint(name, error); !handle_open && !hint.empty()) events->OnLog(hint);
  }
  return connection;
}

}  // namespace qv
