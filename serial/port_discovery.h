// Which of the machine's serial ports belong to an FTDI cable: the ports of the
// serial-port map that an FTDI device names as its port, in the map's order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log/log_writer.h"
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
  PortDiscovery(Registry& registry, const LogWriter& log) : registry_(registry), log_(log) {}

  // Fills m_portList with the candidates and returns their number.
  int SearchComPorts();
  void Clear();

  // The adapter port a port name belongs to: the name of its FTDI device key (for
  // example "VID_0403+PID_6001+QV0001A", the adapter's serial number and its channel,
  // so the two ports of a dual chip differ), as the last search found it; empty when no
  // FTDI device names the port. A port named otherwise ("/dev/ttyUSB0" for "ttyUSB0",
  // a link to it) is found by the device it leads to.
  std::string AdapterOf(const std::string& port) const;
  // The same for a port named otherwise (a symbolic link to it, say): the adapter whose
  // port is this character device; empty when none is.
  std::string AdapterOfDevice(unsigned major, unsigned minor) const;
  // Where the FTDI adapter of a port is plugged in (its USB device's name), as the last
  // search found it; empty when the view does not say.
  std::string UsbPathOf(const std::string& port) const;
  // Searches afresh (the registry view refreshed) and returns the candidate ports
  // that belong to `adapter`, plugged in at `usb_path` when that is known, in the
  // serial-port map's order.
  std::vector<std::string> PortsOfAdapter(const std::string& adapter, const std::string& usb_path = {});

  // Only the ports of this adapter (an FTDI device key as AdapterOf gives it) are
  // candidates from now on: a station's session searches the one handset it was given,
  // and follows that handset when it comes back under another name. Empty: every port.
  // With `usb_path` (where it is plugged in), the adapter is also found under the other
  // form of its key: a clone chip's key gains or loses the USB path as a twin with the
  // same serial number comes and goes.
  void RestrictToAdapter(std::string adapter, std::string usb_path = {}) {
    only_adapter_ = std::move(adapter);
    only_usb_path_ = std::move(usb_path);
  }
  bool restricted() const { return !only_adapter_.empty(); }

  // The port and rate a handset answered at, to be saved in the profile. Saving waits
  // on other processes and on the disk, so it is not done while the session's timers
  // run: the session saves what was noted at its end.
  void NotePortSettings(const std::string& port, int baud) { noted_ = PortSettings{port, baud}; }
  // Writes the noted COMPORT/PORT and COMPORT/BAUDRATE (nothing when none were noted); a
  // profile that cannot be written is logged and otherwise ignored.
  void SavePortSettings(Profile* profile);

  std::vector<std::string> m_szSerialComm;
  std::vector<std::string> FTDIPortPathInfo;
  std::vector<std::string> m_FTDIList;
  std::vector<port_info_s> m_portList;

 private:
  struct PortSettings {
    std::string port;
    int baud = 0;
  };
  std::optional<PortSettings> noted_;
  void ReadSerialComm();
  void ReadServicePaths(const std::string& service, bool maker);
  void ReadPortPaths(const RegKey& service, const std::string& subkey);
  void SearchFTDI();
  void SearchFTDIBus();
  void FindPortName(const RegKey& parent, const std::string& name, const std::string& adapter,
                    std::string location = {});
  // Whether the i-th FTDI port found belongs to `adapter` (plugged in at `usb_path`).
  // Where both places are known, the place decides: a clone chip's key is its twin's
  // key whenever the twin is away.
  bool IsPortOf(std::size_t i, const std::string& adapter, const std::string& usb_path) const;
  // The index of `port` among the FTDI ports found, by name or else by device; their
  // number when it is none of them.
  std::size_t IndexOf(const std::string& port) const;
  void Log(const std::string& text, Colour colour = kBlack) const;

  Registry& registry_;
  const LogWriter& log_;
  // The adapter of each entry of m_FTDIList, at the same index.
  std::vector<std::string> ftdi_adapters_;
  std::vector<std::string> ftdi_locations_;  // and where it is plugged in, when known
  std::string only_adapter_;
  std::string only_usb_path_;
};

// What the registry view tells of an adapter (an FTDI device key): its serial number
// (the device's own value, else the key's id) and where it is plugged in (the USB
// device's name, "1-1.2"; empty when the view does not say).
struct AdapterDetails {
  std::string serial;
  std::string usb_path;
};
AdapterDetails DescribeAdapter(const Registry& registry, const std::string& adapter);

// A key without the USB path a clone chip's key carries while a twin is plugged in:
// "VID_0403+PID_6001+A50285BI&1-3A" gives "VID_0403+PID_6001+A50285BIA". A key without
// a serial number ("…+&1-3A") has nothing else to go by and stays as it is.
std::string WithoutUsbPath(const std::string& adapter);
// One adapter port for as long as it stays plugged in where it is, whether or not a twin
// with its serial number comes and goes: its key without the place, then "@" and the
// place ("VID_0403+PID_6001+A50285BIA@1-3"); the key itself where the place is unknown.
std::string AdapterIdentity(const std::string& adapter, const std::string& usb_path);

// Whether two port names lead to one port: the same name, the same path below /dev, or
// the same character device (a link to it).
bool SameDevice(const std::string& a, const std::string& b);

// The serial-port map's port names, sorted by the number they end with (COM3, COM4,
// COM10; ttyUSB2 before ttyUSB10), for the port setup dialog.
std::vector<std::string> list_serial_ports(const Registry& registry);

// True when the ModemManager service runs on this machine (it probes new serial
// ports, the handset's among them).
bool ModemManagerRunning();

// Logged once when ModemManager runs while ports are searched.
inline constexpr const char* kModemManagerNote =
    "ModemManager is running: it may probe the handset's port (its USB-serial cable or its "
    "own USB modem port) while the upgrader uses it. To keep it away from both, install "
    "scripts/60-marlune-qv.rules (see the README) or stop ModemManager during the upgrade.\n";

}  // namespace qv
