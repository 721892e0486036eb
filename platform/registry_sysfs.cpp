#include "platform/registry_sysfs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/str_printf.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute is at most a page; anything larger is not one.
constexpr std::size_t kMaxAttributeBytes = 4096;

// Reads the attributes of one view, keeping the first that is not a small regular file
// (a FIFO would hang the reading, a huge file fill the memory): a /sys of the kernel has
// none, a tree made up for a test might.
class Attributes {
 public:
  // The first line of the attribute; empty when it is missing or refused.
  std::string Read(const fs::path& file) {
    std::string text;
    // The kernel never makes an attribute a symbolic link.
    const std::string why = ReadSourceFile(file.string(), kMaxAttributeBytes, false, text);
    if (!why.empty()) {
      if (odd_.empty() && why.rfind("it is", 0) == 0) odd_ = file.string() + ": " + why;
      return {};
    }
    text.resize(std::min(text.size(), text.find('\n')));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
  }
  const std::string& odd() const { return odd_; }

 private:
  std::string odd_;
};

struct Usb {
  fs::path path;
  std::string serial, vendor, product_id, product;
};

struct Tty {
  std::string name;
  std::string driver;      // of the tty's device: ftdi_sio, cdc_acm, serial8250 …
  std::optional<Usb> usb;  // the USB device it belongs to, if any
  int interface = 0;       // the USB interface it hangs off (bInterfaceNumber)
};

// Walks up from the tty's device to the nearest USB device (the folder with idVendor),
// taking the number of the USB interface passed on the way (bInterfaceNumber, in
// hexadecimal).
void FindUsbDevice(Tty& tty, fs::path dev, const fs::path& root, Attributes& attributes) {
  std::string interface;
  for (; !dev.empty() && dev != dev.root_path(); dev = dev.parent_path()) {
    std::error_code ec;
    if (fs::exists(dev / "idVendor", ec)) {
      tty.usb = Usb{dev, attributes.Read(dev / "serial"), attributes.Read(dev / "idVendor"),
                    attributes.Read(dev / "idProduct"), attributes.Read(dev / "product")};
      tty.interface = static_cast<int>(std::strtol(interface.c_str(), nullptr, 16));
      return;
    }
    if (interface.empty()) interface = attributes.Read(dev / "bInterfaceNumber");
    if (dev == root) return;
  }
}

std::vector<Tty> ListTtys(const fs::path& root, Attributes& attributes, std::string& problem) {
  std::vector<Tty> ttys;
  std::error_code ec;
  const fs::path tty_class = root / "class" / "tty";
  std::vector<std::string> names;
  fs::directory_iterator it(tty_class, ec);
  if (ec) {
    const std::string why = ec == std::errc::no_such_file_or_directory ? "there is no such folder"
                            : ec == std::errc::not_a_directory
                                ? "a part of its path is not a folder"
                            : ec == std::errc::permission_denied ? "permission denied"
                                                                 : ec.message();
    problem = "cannot read the serial ports in " + tty_class.string() + ": " + why;
    return ttys;
  }
  // Not a range-for: its increment would throw where this one reports.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  const fs::path canonical_root = fs::canonical(root, ec);
  for (const auto& name : names) {
    const fs::path link = tty_class / name / "device";
    if (!fs::exists(link, ec)) continue;  // virtual consoles and the like
    const fs::path dev = fs::canonical(link, ec);
    if (ec) continue;
    Tty tty{name, {}, std::nullopt, 0};
    const fs::path driver = fs::canonical(dev / "driver", ec);
    if (!ec) tty.driver = driver.filename().string();
    FindUsbDevice(tty, dev, canonical_root, attributes);
    ttys.push_back(std::move(tty));
  }
  return ttys;
}

std::string UpperHex4(const std::string& hex) {
  std::string out = hex;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (out.size() < 4) out.insert(out.begin(), '0');
  return out;
}

// The FTDI bus key of one tty: "VID_<vendor>+PID_<product>+<id><channel>". The id is
// the adapter's serial number, or "&" and the USB device's name ("&1-1.2") when it has
// none: two serial-less adapters are then told apart by where they are plugged in, and
// each keeps its key across its own USB reset. Clone chips often share one serial
// number: when two USB devices plugged in carry the same one (`repeated`), each gets
// "<serial>&<USB device name>", so that neither hides the other. The channel letter is
// the interface, A for 00, B for 01, so the two ports of a dual chip get keys of their
// own while the common single-port cable keeps "…+<serial>A".
std::string FtdiDeviceKey(const Tty& tty, bool repeated) {
  const Usb& usb = *tty.usb;
  std::string id = usb.serial;
  // Formatted rather than "&" + name: GCC 12 at -O3 takes that for an overlapping copy.
  if (id.empty()) {
    id = StrPrintf("&%s", usb.path.filename().c_str());
  } else if (repeated) {
    id = StrPrintf("%s&%s", id.c_str(), usb.path.filename().c_str());
  }
  const std::string channel = tty.interface >= 0 && tty.interface < 26
                                  ? std::string(1, static_cast<char>('A' + tty.interface))
                                  : StrPrintf("#%d", tty.interface);
  std::string key = StrPrintf("VID_%s+PID_%s+%s%s", UpperHex4(usb.vendor).c_str(),
                              UpperHex4(usb.product_id).c_str(), id.c_str(), channel.c_str());
  // A backslash would split the key's path.
  std::replace(key.begin(), key.end(), '\\', '_');
  return key;
}

}  // namespace

std::unique_ptr<RegNode> SysfsRegistry::Build(std::string& problem) const {
  auto root = std::make_unique<RegNode>();
  RegNode& serialcomm = root->Ensure("HARDWARE").Ensure("DEVICEMAP").Ensure("SERIALCOMM");
  RegNode& ccs = root->Ensure("SYSTEM").Ensure("CurrentControlSet");
  RegNode* modem_class = nullptr;
  RegNode* ftdi_service = nullptr;
  int ftdi_count = 0;
  int modem_count = 0;

  Attributes attributes;
  const std::vector<Tty> ttys = ListTtys(root_, attributes, problem);
  if (problem.empty() && !attributes.odd().empty()) {
    problem = "the device tree " + root_ +
              " has an attribute that was taken as empty: " + attributes.odd();
  }
  // Key names compare without regard to case: so do serial numbers here, or two that
  // differ only in case would share one key unnoticed.
  auto folded = [](std::string serial) {
    for (char& c : serial) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return serial;
  };
  std::map<std::string, std::set<std::string>> devices_of_serial;
  for (const Tty& tty : ttys) {
    if (tty.usb && !tty.usb->serial.empty()) {
      devices_of_serial[folded(tty.usb->serial)].insert(tty.usb->path.filename().string());
    }
  }
  for (const Tty& tty : ttys) {
    serialcomm.Set("\\Device\\" + tty.name, tty.name);
    if (!tty.usb) continue;
    const Usb& usb = *tty.usb;
    // The ports ftdi_sio serves are FTDI ports whatever the USB ids (a cable may carry
    // its maker's own), and so is every tty of an FTDI-vendor device.
    const bool ftdi_driver = tty.driver == "ftdi_sio";
    if (ftdi_driver || usb.vendor == "0403") {
      const auto same = devices_of_serial.find(folded(usb.serial));
      const std::string device =
          FtdiDeviceKey(tty, same != devices_of_serial.end() && same->second.size() > 1);
      RegNode& instance = ccs.Ensure("Enum").Ensure("FTDIBUS").Ensure(device).Ensure("0000");
      instance.Set("DeviceDesc", usb.product);
      // Who the adapter is and where it is plugged in, for a station's reports.
      instance.Set("SerialNumber", usb.serial);
      instance.Set("LocationInformation", usb.path.filename().string());
      instance.Ensure("Device Parameters").Set("PortName", tty.name);
      instance.Ensure("Properties");
      if (ftdi_driver) {
        if (ftdi_service == nullptr) {
          ftdi_service = &ccs.Ensure("services").Ensure("FTSER2K").Ensure("Enum");
        }
        ftdi_service->Set(std::to_string(ftdi_count++), "FTDIBUS\\" + device + "\\0000");
      }
    }
    if (tty.driver == "cdc_acm") {
      if (modem_class == nullptr) {
        modem_class = &root->Ensure("SYSTEM")
                           .Ensure("CurrentControlSet")
                           .Ensure("Control")
                           .Ensure("Class")
                           .Ensure("{4D36E96D-E325-11CE-BFC1-08002BE10318}");
      }
      RegNode& instance = modem_class->Ensure(StrPrintf("%04d", modem_count++));
      instance.Set("DriverDesc", usb.product);
      instance.Set("AttachedTo", tty.name);
    }
  }
  if (ftdi_service != nullptr) {
    ftdi_service->Set("Count", std::to_string(ftdi_count), true);
    ftdi_service->Set("NextInstance", std::to_string(ftdi_count), true);
  }
  return root;
}

std::string UsbInterfaceOfDevice(unsigned major, unsigned minor) {
  const char* env = std::getenv("QV_SYSFS_ROOT");
  const std::string root = env != nullptr && env[0] != '\0' ? env : "/sys";
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(
      root + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor), ec);
  if (ec) return {};
  // "…/usb1/1-1/1-1.2/1-1.2:1.0/ttyUSB0/tty/ttyUSB0": the last part shaped like an
  // interface, "<bus>-<ports>:<configuration>.<interface>".
  std::string found;
  for (const auto& part : device) {
    const std::string name = part.string();
    const std::size_t dash = name.find('-'), colon = name.find(':');
    if (dash == std::string::npos || colon == std::string::npos || dash == 0 || colon < dash) continue;
    const auto all_of = [&](std::size_t from, std::size_t to, std::string_view allowed) {
      if (from >= to) return false;
      for (std::size_t i = from; i < to; ++i) {
        if (allowed.find(name[i]) == std::string_view::npos) return false;
      }
      return true;
    };
    if (all_of(0, dash, "0123456789") && all_of(dash + 1, colon, "0123456789.") &&
        all_of(colon + 1, name.size(), "0123456789.") && name.find('.', colon) != std::string::npos) {
      found = name;
    }
  }
  return found;
}

}  // namespace qv
