// The seam between CCom's logic and a concrete serial device.
//
// A backend opens a port and reports everything that happens on it through
// SerialEvents, from whatever thread it runs on: the POSIX backend from its port
// thread, the in-memory backend from the caller of its far end. CCom turns those
// reports into its owner's notifications and its receive ring.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qv {

struct LineSettings {
  int baud = 0;
  int byte_size = 8;
  std::string parity = "NONE";  // "NONE", "EVEN" or "ODD"; anything else keeps the driver's
  int stop_bits = 1;            // 1 or 2; anything else keeps the driver's
};

// The error reported when a device has vanished under an open port.
inline constexpr int kDeviceVanished = 5;  // EIO

class SerialEvents {
 public:
  virtual ~SerialEvents() = default;
  // Once per open: 0 when the port is open and configured, else an errno value.
  // `handle_open` tells whether the device itself was opened (a failed
  // configuration leaves it open until the port is closed).
  virtual void OnOpenResult(int error, bool handle_open) = 0;
  virtual void OnReceived(std::span<const std::uint8_t> bytes) = 0;
  // After the bytes of one receive event have been handed over (also when none).
  virtual void OnRxEvent() = 0;
  virtual void OnDsrChange(bool on) = 0;
  // Waiting for the next event failed; kDeviceVanished when the device is gone.
  virtual void OnEventError(int error) = 0;
  // A failure of the port's own, for the log; delivered synchronously.
  virtual void OnLog(const std::string& text) = 0;
};

class SerialConnection {
 public:
  virtual ~SerialConnection() = default;
  // Starts writing a copy of `block` and returns at once; a write still pending is
  // aborted first. false when the write could not be started.
  virtual bool Write(std::span<const std::uint8_t> block) = 0;
  // Aborts a pending write and returns when it has ended.
  virtual void StopWrite() = 0;
  // 0, or the errno value of the failed change.
  virtual int SetBaudrate(int baud) = 0;
  // Cancels all I/O and closes the device; no event is reported after it returns.
  // May block on a hung driver: CCom bounds the wait.
  virtual void Close() = 0;
};

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // Starts opening `name` (as the owner gave it) and returns at once; the result
  // arrives as events->OnOpenResult.
  virtual std::unique_ptr<SerialConnection> Open(const std::string& name,
                                                 const LineSettings& settings,
                                                 std::shared_ptr<SerialEvents> events) = 0;
};

// "ttyUSB0" → "/dev/ttyUSB0"; a name that starts with "/" is used as it is.
std::string DevicePathOf(const std::string& name);
// "/dev/ttyUSB0" → "ttyUSB0" for log lines; any other name is left alone.
std::string PortNameForLog(const std::string& name);

// The port's own log texts, shared by the backends.
std::string OpenFailText(const std::string& name, int error);
std::string SetupFailText(const std::string& name, int error);
// What the user can do about a failed open, for the errors that have an answer (no
// permission, the port busy, no such port, not a serial port); empty for the others.
std::string OpenFailHint(const std::string& name, int error);
// Whether waiting cannot mend a failed open (no permission, not a serial port), unlike
// a missing or busy port, which may come back or be let go.
bool OpenErrorIsLasting(int error);

}  // namespace qv
