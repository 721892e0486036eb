// Serial ports that live in memory, for tests and the in-process simulator.
//
// Each port has a far end (Device) that a test or the simulator scripts: bytes to
// the owner, DSR changes, the device vanishing and coming back, opens that fail with
// a given errno, baud changes that fail. Everything happens on the calling thread:
// an open reports its result before PortOpen returns (still as a posted message, so
// the owner sees it later), bytes sent by the far end are in the ring and notified
// before Send returns, and a write reaches the far end's handler before PortWrite
// returns. So a session on a virtual clock runs the same way every time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serial/serial_backend.h"

namespace qv {

class MemorySerialBackend final : public SerialBackend {
 public:
  class Device {
   public:
    // Bytes from the handset to the owner; dropped while the port is not open.
    void Send(std::span<const std::uint8_t> bytes);
    void Send(std::string_view text);
    void SetDsr(bool on);
    // The device disappears (a USB reset, a pulled cable): like a real adapter, an
    // open port first sees DSR drop (when it was up), then reports kDeviceVanished
    // once, and opens fail with ENOENT until Reappear(), which brings DSR back as it
    // was.
    void Vanish();
    void Reappear();
    // The next `count` opens fail with `error`.
    void FailOpens(int error, int count = 1);
    // The next `count` baud changes fail with `error`.
    void FailBaudChanges(int error, int count = 1);

    // Called with each block the owner writes, before PortWrite returns.
    void OnWrite(std::function<void(std::span<const std::uint8_t>)> handler);

    bool IsOpen() const;
    bool dtr() const;
    int opens() const;
    LineSettings settings() const;
    // Everything the owner wrote since the last call (while no OnWrite handler is set).
    std::string TakeWritten();

   private:
    friend class MemorySerialBackend;
    class Connection;

    mutable std::mutex mu_;
    std::shared_ptr<SerialEvents> events_;  // of the open connection
    const Connection* open_by_ = nullptr;
    bool vanished_ = false;
    bool dtr_ = false;
    bool dsr_ = false;
    bool dsr_before_vanish_ = false;
    int opens_ = 0;
    int open_error_ = 0;
    int open_failures_ = 0;
    int baud_error_ = 0;
    int baud_failures_ = 0;
    LineSettings settings_;
    std::string written_;
    std::function<void(std::span<const std::uint8_t>)> on_write_;
  };

  // Adds a port; `name` is matched the way the owner's name is opened ("ttyUSB0" and
  // "/dev/ttyUSB0" are the same port).
  Device& AddPort(const std::string& name);
  Device* Find(const std::string& name);

  std::unique_ptr<SerialConnection> Open(const std::string& name, const LineSettings& settings,
                                         std::shared_ptr<SerialEvents> events) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
};

}  // namespace qv
