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

// How long a write of `bytes` may take before it counts as failed: the fixed 5000 ms of
// the port's write time-out plus 1 ms per byte, ten times what a byte needs at 115200
// baud. (A time-out of 5000 ms for every byte would let one 2048-byte block wait almost
// three hours on a handset that has stopped reading.)
constexpr std::int64_t ModemWriteTotalMs(std::size_t bytes) {
  return 5000 + static_cast<std::int64_t>(bytes);
}

class ModemDevice {
 public:
  virtual ~ModemDevice() = default;
  // 115200 8N1, DTR and RTS on, queues purged; false when the settings are refused.
  virtual bool Configure() = 0;
  // Writes all bytes and waits until they have left the port (the handset paces the
  // line by taking them), for at most ModemWriteTotalMs; false when they did not all
  // leave in time, their rest then dropped from the port.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes received and waiting.
  virtual std::size_t Available() = 0;
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t room) = 0;
  // Stops, drops DTR, drops what was received and closes.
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
