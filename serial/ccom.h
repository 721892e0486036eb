// CCom: the session's one serial port.
//
// It opens a port by name on a port thread (the result arrives later as a
// notification), moves every received byte into its receive ring and tells its owner
// window by posted WM_USER_COM_NOTIFY messages: bytes waiting (1026), DSR changed
// (1027), waiting for port events failed (1029), open result (1030). Writes return at
// once; closing never blocks the owner for more than two seconds. The owner takes
// data out of the ring as lines or packets, on its own thread.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/win_types.h"
#include "serial/rx_ring.h"
#include "serial/serial_backend.h"

namespace qv {

class FrontEnd;
class PortGate;

// The warning when the cable is pulled, in its box and as the session's end.
inline constexpr char kCableLostText[] =
    "Cable connection lost!\n Turn off and on modem and Retry again";

class CCom {
 public:
  CCom(SerialBackend& backend, FrontEnd* front_end, Clock& clock = SystemClock());
  ~CCom();
  CCom(const CCom&) = delete;
  CCom& operator=(const CCom&) = delete;

  // Done by the owner at the start of each search or upgrade, with the port closed.
  void Reset(Hwnd owner);
  void SetOwner(Hwnd owner) { m_hOwner = owner; }

  // Returns 1 at once; the result arrives as WM_PORT_OPEN_CONTROL.
  int PortOpen(const std::string& port, int baud, int byte_size, const std::string& parity,
               int stop_bits);
  // Returns nonzero at once; the bytes are written in the background.
  int PortWrite(std::span<const std::uint8_t> block);
  int PortWrite(std::string_view text);
  void PortStopWrite();
  // 1 on success; on a second failure the port is closed and 0 returned.
  int PortModifyBaudrate(int baud);
  // 1 when the close ran (finished or abandoned after 2000 ms).
  // Always succeeds (1): a port that cannot be closed cleanly is dropped all the same.
  int PortClose();
  int PortReadLine(std::span<char> dest);
  int PortReadPacket(std::span<std::uint8_t> dest);
  // The cable-lost box, shown without blocking the caller.
  void ShowCableLostWarning();
  // Stops the port thread's reports for good (the cable is gone); the next PortOpen
  // starts afresh.
  void SuspendPortThread();

  // The device is open (also when its configuration failed).
  bool IsOpen() const;
  // A PortOpen whose device is not open (yet, or any more) is dropped: its result,
  // should it still come, reaches nobody.
  void DiscardPendingOpen();
  // A PortOpen is in flight or its port is open: an open result belongs to it.
  bool HasConnection() const { return conn_ != nullptr || gate_ != nullptr; }
  // A port thread was started by a PortOpen since construction.
  bool HasPortThread() const { return has_port_thread_; }

  // 0: the owner extracts lines; 1: the owner extracts packets.
  int m_nRxMode = 0;

  const std::string& port() const { return m_strPort; }
  int baud() const { return m_nBaud; }
  RxRing& ring() { return *ring_; }

 private:
  void CloseConnection(std::int64_t timeout_ms);
  void LogToOwner(const std::string& text);

  SerialBackend& backend_;
  FrontEnd* front_end_;
  Clock& clock_;

  std::string m_strPort;
  int m_nBaud = 0;
  int m_nByteSize = 0;
  std::string m_strParity;
  int m_nStopBits = 0;
  char m_chLineEnd = '\n';
  Hwnd m_hOwner = 0;

  std::shared_ptr<RxRing> ring_;
  std::shared_ptr<PortGate> gate_;
  std::shared_ptr<SerialConnection> conn_;
  bool has_port_thread_ = false;
};

}  // namespace qv
