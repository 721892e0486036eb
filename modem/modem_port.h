// The modem path's own small serial layer: a handset on its USB modem port, opened,
// written and read with fixed time-outs. Separate from CCom: the modem procedure
// talks to the handset directly from its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace qv {

class ModemDevice {
 public:
  virtual ~ModemDevice() = default;
  // 115200 8N1, DTR and RTS on, queues purged; false when the settings are refused.
  virtual bool Configure() = 0;
  // Writes all bytes, waiting for their completion (the handset paces the line).
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes received and waiting.
  virtual std::size_t Available() = 0;
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t room) = 0;
  // Stops, drops DTR, purges and closes.
  virtual void Close() = 0;
};

class ModemPortOpener {
 public:
  virtual ~ModemPortOpener() = default;
  // Opens a port by name for reading and writing, not shared; nothing when it cannot.
  virtual std::unique_ptr<ModemDevice> Open(const std::string& port) = 0;
};

// Ports of this machine through termios.
class PosixModemPortOpener final : public ModemPortOpener {
 public:
  std::unique_ptr<ModemDevice> Open(const std::string& port) override;
};

}  // namespace qv
