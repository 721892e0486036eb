// The modem path's own small serial layer: a handset on its USB modem port, opened,
// written and read with fixed time-outs. Separate from CCom: the modem procedure
// talks to the handset directly from its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "modem/stop_request.h"

namespace qv {

// How long a write of `bytes` may take before it counts as failed: the fixed 5000 ms of
// the port's write time-out plus 1 ms per byte, ten times what a byte needs at 115200
// baud. (A time-out of 5000 ms for every byte would let one 2048-byte block wait almost
// three hours on a handset that has stopped reading.)
constexpr std::int64_t ModemWriteTotalMs(std::size_t bytes) {
  return 5000 + static_cast<std::int64_t>(bytes);
}

// A write already under way when a stop is requested may finish for this long: a block
// the handset is taking is not cut in the middle, where the handset would take the
// next command for the rest of its data.
inline constexpr std::int64_t kStopGraceMs = 1000;

// A read waits this long for the next character before it returns what it has.
inline constexpr std::int64_t kModemCharGapMs = 16;
// And never longer in all than this, for `room` bytes.
constexpr std::int64_t ModemReadTotalMs(std::size_t room) {
  return 1000 + 1000 * static_cast<std::int64_t>(room);
}

class ModemDevice {
 public:
  virtual ~ModemDevice() = default;
  // Raw 115200 8N1 (no character of the data is ever interpreted), DTR and RTS on,
  // queues purged; false when the settings are refused.
  virtual bool Configure() = 0;
  // Writes all bytes and waits until they have left the port (the handset paces the
  // line by taking them), for at most `limit_ms`; false when they did not all leave in
  // time. Nothing is written once a stop was requested.
  virtual bool Write(std::span<const std::uint8_t> bytes, std::int64_t limit_ms) = 0;
  // Bytes received and waiting.
  virtual std::size_t Available() = 0;
  // Reads what is there and then waits for the rest of `room`, as long as each further
  // character comes within kModemCharGapMs of the one before.
  virtual std::size_t Read(std::uint8_t* buffer, std::size_t room) = 0;
  // Whether a write waits while the handset has not taken its bytes, so that the
  // handset paces the line. A pseudo-terminal (the simulator's) takes them as fast
  // as they come, 64 KiB ahead of its reader.
  virtual bool PacedByHandset() const = 0;
  // Stops, drops DTR, drops what was received and closes. What the handset has not
  // taken of a failed write, or of any once a stop was requested, is dropped too.
  virtual void Close() = 0;
};

class ModemPortOpener {
 public:
  virtual ~ModemPortOpener() = default;
  // Opens a port by name for reading and writing, not shared; nothing when it cannot.
  // The port heeds `stop` for as long as it is open.
  virtual std::unique_ptr<ModemDevice> Open(const std::string& port, const StopRequest& stop) = 0;
};

// Ports of this machine through termios.
class PosixModemPortOpener final : public ModemPortOpener {
 public:
  std::unique_ptr<ModemDevice> Open(const std::string& port, const StopRequest& stop) override;
};

}  // namespace qv
