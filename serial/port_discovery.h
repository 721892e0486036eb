// Which of the machine's serial ports belong to an FTDI cable: the ports of the
// serial-port map that an FTDI device names as its port, in the map's order.
#pragma once

#include <string>
#include <vector>

#include "log/log_sink.h"
#include "platform/registry.h"

namespace qv {

class Profile;

// One candidate port.
struct port_info_s {
  bool bFound = false;  // the handset answered here (set by the port search)
  std::string strPort;
  int nBaud = 0;  // the baud rate it answered at
};

class PortDiscovery {
 public:
  PortDiscovery(Registry& registry, const LogSink& log) : registry_(registry), log_(log) {}

  // Fills m_portList with the candidates and returns their number.
  int SearchComPorts();
  void Clear();

  // Writes COMPORT/PORT and COMPORT/BAUDRATE; a profile that cannot be written is
  // logged and otherwise ignored.
  void SavePortSettings(Profile* profile, const std::string& port, int baud) const;

  std::vector<std::string> m_szSerialComm;
  std::vector<std::string> FTDIPortPathInfo;
  std::vector<std::string> m_FTDIList;
  std::vector<port_info_s> m_portList;

 private:
  void ReadSerialComm();
  void ReadServicePaths(const std::string& service, bool maker);
  void ReadPortPaths(const RegKey& service, const std::string& subkey);
  void SearchFTDI();
  void SearchFTDIBus();
  void FindPortName(const RegKey& parent, const std::string& name);
  void Log(const std::string& text, Colour colour = kBlack) const;

  Registry& registry_;
  const LogSink& log_;
};

// The serial-port map's port names, sorted by the number they end with (COM3, COM4,
// COM10; ttyUSB2 before ttyUSB10), for the port setup dialog.
std::vector<std::string> list_serial_ports(const Registry& registry);

// True when the ModemManager service runs on this machine (it probes new serial
// ports, the handset's among them).
bool ModemManagerRunning();

// Logged once when ModemManager runs while ports are searched.
inline constexpr const char* kModemManagerNote =
    "ModemManager is running: it may probe the handset's port while the upgrader uses it. "
    "To keep it away from the cable, install scripts/60-marlune-qv.rules (see the README) "
    "or stop ModemManager during the upgrade.\n";

}  // namespace qv
