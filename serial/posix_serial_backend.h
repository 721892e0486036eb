// Serial ports of this machine through termios.
//
// One port thread per open: it opens the device non-blocking and exclusive (flock,
// then TIOCEXCL), sets 8N1 with RTS/CTS flow control, raises DTR, and then waits
// with poll, draining every readable byte at once. A device that vanishes (EIO,
// ENXIO, ENODEV, a hang-up, or nothing to read right after poll said readable) is
// reported as kDeviceVanished, again every 100 ms until the port is closed. DSR is
// watched where the driver has modem lines: by a thread that waits for line changes
// (TIOCMIWAIT) where the driver can, else polled at most every 100 ms; pseudo-terminals
// have no lines, which is tolerated without a word. Closing discards output still
// queued, so a handset that holds CTS low cannot make it wait. A thread that cannot be
// started fails the open (port thread), the write (writer) or falls back to polling
// (DSR watch); it never throws.
#pragma once

#include "serial/serial_backend.h"

namespace qv {

class PosixSerialBackend final : public SerialBackend {
 public:
  std::unique_ptr<SerialConnection> Open(const std::string& name, const LineSettings& settings,
                                         std::shared_ptr<SerialEvents> events) override;
};

// The termios speed constant of a baud rate; 0 when it has none.
unsigned BaudConstant(int baud);

}  // namespace qv
