/*
 * Finds FTDI ports by joining two registry views: the port names of the serial-port map and the
 * PortName values below the FTDI device keys. SearchComPorts refreshes the registry, rebuilds the
 * lists and keeps the map's ports that an FTDI key also names, narrowed to one adapter if
 * restricted. m_FTDIList, ftdi_adapters_ and ftdi_locations_ are parallel lists, filled together
 * in FindPortName; lookups such as AdapterOf read them by index and so answer from the last
 * search.
 */
#include "serial/port_discovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/profile.h"
#include "platform/str_printf.h"
#include "serial/serial_backend.h"

namespace qv {
namespace {

constexpr std::string_view kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::string_view kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
// With 1 to 255 paths SearchComPorts follows each one; with none, or with 256 and more, it walks
// the whole FTDIBUS key instead.
constexpr std::size_t kMaxDevicePaths = 255;

std::vector<std::string> ReadSerialCommNames(const Registry& registry) {
  std::vector<std::string> names;
  const auto key = registry.Open(kSerialComm);
  if (!key) return names;
  for (std::size_t i = 0;; ++i) {
    const auto value = key->ValueAt(i);
    if (!value) break;
    names.push_back(value->data);
  }
  return names;
}

// The FTDI device key in a device path: FTDIBUS\VID_0403+PID_6001+QV0001A\0000
// gives "VID_0403+PID_6001+QV0001A". A path of another shape stands for itself.
std::string AdapterOfPath(std::string_view path) {
  const auto parts = SplitKeyPath(path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (EqualsNoCase(parts[i], "FTDIBUS")) return std::string(parts[i + 1]);
  }
  return std::string(path);
}

}  // namespace

// The id starts after the second '+'. In VID_0403+PID_6001+A50285BI&1-3A the text from '&' on is
// the place, and the last character, A, is the channel, which is put back after the id. If a '#'
// follows the '&', everything from the '#' is kept instead: X+Y+S&1-3#2 gives X+Y+S#2. A key with
// fewer than two '+' is returned unchanged.
std::string WithoutUsbPath(const std::string& adapter) {
  const std::size_t id = adapter.find('+', adapter.find('+') + 1);
  if (id == std::string::npos) return adapter;
  const std::size_t amp = adapter.find('&', id + 1);
  if (amp == std::string::npos || amp == id + 1) return adapter;
  const std::size_t hash = adapter.find('#', amp);
  const std::string channel = hash != std::string::npos ? adapter.substr(hash) : adapter.substr(adapter.size() - 1);
  return adapter.substr(0, amp) + channel;
}

std::string AdapterIdentity(const std::string& adapter, const std::string& usb_path) {
  return usb_path.empty() ? adapter : WithoutUsbPath(adapter) + "@" + usb_path;
}


void PortDiscovery::Log(const std::string& text, Colour colour) const {
  log_.WriteLog(text, LOG_NOTE, colour);
}

// m_szSerialComm is left alone, since SearchComPorts reads it just before this call. The parallel
// lists must be emptied together, or their indexes would no longer match.
void PortDiscovery::Clear() {
  m_portList.clear();
  m_FTDIList.clear();
  ftdi_adapters_.clear();
  ftdi_locations_.clear();
  FTDIPortPathInfo.clear();
}

bool SameDevice(const std::string& a, const std::string& b) {
  if (a == b || DevicePathOf(a) == DevicePathOf(b)) return true;
  // stat follows symbolic links, so a link compares by its target. The character-device test is
  // needed because st_rdev has a meaning only for device files; two regular files could otherwise
  // compare equal.
  struct stat sa {}, sb {};
  return ::stat(DevicePathOf(a).c_str(), &sa) == 0 && ::stat(DevicePathOf(b).c_str(), &sb) == 0 &&
         S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// An exact name anywhere in the list wins over a device match, so the device nodes are looked at
// only when no name fits. A result of n lies past the last entry, which AdapterOf and UsbPathOf
// turn into an empty string.
std::size_t PortDiscovery::IndexOf(const std::string& port) const {
  const std::size_t n = std::min(m_FTDIList.size(), ftdi_adapters_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (m_FTDIList[i] == port) return i;
  }
  // "/dev/ttyUSB0" for "ttyUSB0", or a link to it.
  for (std::size_t i = 0; i < n; ++i) {
    if (SameDevice(m_FTDIList[i], port)) return i;
  }
  return n;
}

std::string PortDiscovery::AdapterOf(const std::string& port) const {
  const std::size_t i = IndexOf(port);
  return i < ftdi_adapters_.size() ? ftdi_adapters_[i] : std::string();
}

std::string PortDiscovery::AdapterOfDevice(unsigned major_number, unsigned minor_number) const {
  for (std::size_t i = 0; i < m_FTDIList.size() && i < ftdi_adapters_.size(); ++i) {
    struct stat st {};
    if (::stat(DevicePathOf(m_FTDIList[i]).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        major(st.st_rdev) == major_number && minor(st.st_rdev) == minor_number) {
      return ftdi_adapters_[i];
    }
  }
  return {};
}

std::string PortDiscovery::UsbPathOf(const std::string& port) const {
  const std::size_t i = IndexOf(port);
  return i < ftdi_locations_.size() ? ftdi_locations_[i] : std::string();
}

// Port key VID_0403+PID_6001+A50285BIA at 1-3 matches adapter VID_0403+PID_6001+A50285BI&1-3A at
// 1-3, since both keys shorten to the same text. If either place is unknown, the full keys must
// agree apart from case, and these two would not.
bool PortDiscovery::IsPortOf(std::size_t i, const std::string& adapter,
                             const std::string& usb_path) const {
  if (i >= ftdi_adapters_.size()) return false;
  const std::string location = i < ftdi_locations_.size() ? ftdi_locations_[i] : std::string();
  if (!usb_path.empty() && !location.empty()) {
    return location == usb_path && EqualsNoCase(WithoutUsbPath(ftdi_adapters_[i]), WithoutUsbPath(adapter));
  }
  return EqualsNoCase(ftdi_adapters_[i], adapter);
}

std::vector<std::string> PortDiscovery::PortsOfAdapter(const std::string& adapter, const std::string& place) {
  // The search comes first because it replaces the lists used below. It also applies
  // RestrictToAdapter, so a port outside the restriction is not returned.
  SearchComPorts();
  const std::string usb_path = !place.empty() ? place
                               : EqualsNoCase(adapter, only_adapter_) ? only_usb_path_
                                                                       : std::string();
  std::vector<std::string> ports;
  for (const port_info_s& p : m_portList) {
    bool ours = false;
    for (std::size_t i = 0; i < m_FTDIList.size(); ++i) {
      ours = ours || (m_FTDIList[i] == p.strPort && IsPortOf(i, adapter, usb_path));
    }
    if (ours) ports.push_back(p.strPort);
  }
  return ports;
}

int PortDiscovery::SearchComPorts() {
  registry_.Refresh();
  ReadSerialComm();
  Clear();
  ReadServicePaths("SYSTEM\\CurrentControlSet\\services\\FTSER2K", false);
  ReadServicePaths("SYSTEM\\CurrentControlSet\\services\\FTSER2K_ZR_QV", true);

  Log(StrPrintf("found in Registry, FTDI %d port\n", static_cast<int>(FTDIPortPathInfo.size())));
  for (const auto& path : FTDIPortPathInfo) Log(path + "\n");
  if (!FTDIPortPathInfo.empty() && FTDIPortPathInfo.size() <= kMaxDevicePaths) {
    SearchFTDI();
  } else {
    SearchFTDIBus();
  }

  Log(StrPrintf("found FTDI %d port\n", static_cast<int>(m_FTDIList.size())));
  for (const auto& name : m_FTDIList) Log(name + "\n");

  // The outer loop runs over the map, which gives m_portList its order; the break keeps a port
  // that two FTDI keys name from being listed twice.
  for (const auto& port : m_szSerialComm) {
    for (std::size_t i = 0; i < m_FTDIList.size(); ++i) {
      const std::string& ftdi = m_FTDIList[i];
      if (!only_adapter_.empty() && !IsPortOf(i, only_adapter_, only_usb_path_)) continue;
      if (port == ftdi) {
        m_portList.push_back({false, port, 0});
        Log(StrPrintf("found match FTDI-current port %s port\n", port.c_str()));
        break;
      }
    }
  }

  Log(StrPrintf("search complete %d port\n", static_cast<int>(m_portList.size())));
  for (const auto& p : m_portList) Log(p.strPort + "\n");

  static std::atomic<bool> told{false};
  // The flag is shared by every PortDiscovery in the process. It is set only once the service has
  // been seen, so a service that starts later is still reported.
  if (ModemManagerRunning() && !told.exchange(true)) {
    Log(kModemManagerNote);  // a note of the search, black as all of them
  }
  return static_cast<int>(m_portList.size());
}

void PortDiscovery::ReadSerialComm() {
  m_szSerialComm = ReadSerialCommNames(registry_);
  for (const auto& name : m_szSerialComm) Log(StrPrintf("found %s port\n", name.c_str()));
}

void PortDiscovery::ReadServicePaths(const std::string& service, bool maker) {
  const auto key = registry_.Open(service);
  if (!key) return;
  const std::size_t count = key->SubkeyCount();
  for (std::size_t i = 0; i < count; ++i) {
    const auto name = key->SubkeyName(i);
    if (!name) continue;
    if (maker) Log(StrPrintf("FTSER2K_ZR_QV\\%s : \n", name->c_str()));
    ReadPortPaths(*key, *name);
  }
}

void PortDiscovery::ReadPortPaths(const RegKey& service, const std::string& subkey) {
  const auto key = service.OpenSubkey(subkey);
  if (!key) return;
  const std::size_t count = key->ValueCount();
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = key->ValueAt(i);
    if (!value) break;
    // These values are not taken as device paths; they would also count in the choice between
    // SearchFTDI and SearchFTDIBus.
    if (EqualsNoCase(value->name, "Count") || EqualsNoCase(value->name, "NextInstance")) continue;
    FTDIPortPathInfo.push_back(value->data);
    Log(StrPrintf("ADD FTDIPortPathInfo list - %s\n", value->data.c_str()));
  }
}

void PortDiscovery::SearchFTDI() {
  for (const auto& path : FTDIPortPathInfo) {
    const auto device = registry_.Open(std::string(kEnum) + path);
    if (!device) continue;
    for (std::size_t i = 0; i < device->SubkeyCount(); ++i) {
      if (const auto name = device->SubkeyName(i)) {
        // The device key's own location is only a fallback: FindPortName replaces it when a key
        // further down has one.
        FindPortName(*device, *name, AdapterOfPath(path),
                     device->Value("LocationInformation").value_or(""));
      }
    }
  }
}

void PortDiscovery::SearchFTDIBus() {
  const auto bus = registry_.Open(std::string(kEnum) + "FTDIBUS");
  if (!bus) return;
  for (std::size_t i = 0; i < bus->SubkeyCount(); ++i) {
    const auto name = bus->SubkeyName(i);
    if (!name) continue;
    Log(StrPrintf("FTDIBUS\\%s\n", name->c_str()));
    FindPortName(*bus, *name, *name);
  }
}

// Walks down from a key until it meets a PortName, then adds one entry to all three lists and goes
// no deeper in that branch. location is passed by value, so a key's place holds for its own
// subtree and does not reach its siblings.
void PortDiscovery::FindPortName(const RegKey& parent, const std::string& name,
                                 const std::string& adapter, std::string location) {
  const auto key = parent.OpenSubkey(name);
  if (!key) return;
  // The instance key says where the device is plugged in; its PortName is further down.
  if (auto here = key->Value("LocationInformation")) location = std::move(*here);
  for (std::size_t i = 0; i < key->ValueCount(); ++i) {
    const auto value = key->ValueAt(i);
    if (value && EqualsNoCase(value->name, "PortName")) {
      m_FTDIList.push_back(value->data);
      ftdi_adapters_.push_back(adapter);
      ftdi_locations_.push_back(location);
      Log(StrPrintf("@@ADD FTDI list - %s\n", value->data.c_str()), kRed);
      return;
    }
  }
  for (std::size_t i = 0; i < key->SubkeyCount(); ++i) {
    const auto sub = key->SubkeyName(i);
    if (!sub) continue;
    if (EqualsNoCase(*sub, "Properties")) {
      Log(StrPrintf("%s\\Properties skipped\n", name.c_str()));
      continue;
    }
    FindPortName(*key, *sub, adapter, location);
  }
}

void PortDiscovery::SavePortSettings(Profile* profile) {
  // Moving from an optional leaves it engaged, hence the reset. The note is taken before the
  // checks, so a null profile or a failed write also uses it up and a later call writes nothing.
  const std::optional<PortSettings> noted = std::move(noted_);
  noted_.reset();
  if (profile == nullptr || !noted) return;
  std::string error;
  if (!profile->WriteValues("COMPORT",
                            {{"PORT", noted->port}, {"BAUDRATE", std::to_string(noted->baud)}},
                            &error)) {
    Log(StrPrintf("the port settings were not saved to %s: %s\n", profile->path().c_str(),
                  error.c_str()),
        kRed);
  }
}

AdapterDetails DescribeAdapter(const Registry& registry, const std::string& adapter) {
  AdapterDetails d;
  // Looks only at instance 0000; without that key the place stays empty and the serial comes from
  // the adapter key.
  if (const auto key = registry.Open(std::string(kEnum) + "FTDIBUS\\" + adapter + "\\0000")) {
    d.serial = key->Value("SerialNumber").value_or("");
    d.usb_path = key->Value("LocationInformation").value_or("");
  }
  if (d.serial.empty()) {
    // "VID_0403+PID_6001+QV0001AA": the id after the product, channel letter included.
    const std::size_t plus = adapter.find('+', adapter.find('+') + 1);
    d.serial = plus == std::string::npos ? adapter : adapter.substr(plus + 1);
  }
  return d;
}

std::vector<std::string> list_serial_ports(const Registry& registry) {
  std::vector<std::string> names = ReadSerialCommNames(registry);
  // COM10 gives 10 and COM3 gives 3, where comparing text would put COM10 first. A name without
  // digits at its end gives 0 and sorts to the front.
  auto number = [](const std::string& name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return start < name.size() ? std::atoi(name.c_str() + start) : 0;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (number(names[i]) > number(names[j])) std::swap(names[i], names[j]);
    }
  }
  return names;
}

bool ModemManagerRunning() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool running = false;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between readdir and this open; getline then fails and the scan goes on.
    // Linux cuts comm to 15 characters, so the 12 of ModemManager fit whole.
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ModemManager") {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

}  // namespace qv
