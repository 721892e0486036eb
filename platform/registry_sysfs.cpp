#include "platform/registry_sysfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/str_printf.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
    value.pop_back();
  }
  return value;
}

struct Tty {
  std::string name;
  std::string driver;          // of the tty's device: ftdi_sio, cdc_acm, serial8250 …
  std::optional<fs::path> usb;  // the USB device it belongs to, if any
};

// The nearest folder at or above `dev` that is a USB device (it has idVendor).
std::optional<fs::path> UsbDeviceOf(fs::path dev, const fs::path& root) {
  for (; !dev.empty() && dev != dev.root_path(); dev = dev.parent_path()) {
    std::error_code ec;
    if (fs::exists(dev / "idVendor", ec)) return dev;
    if (dev == root) break;
  }
  return std::nullopt;
}

std::vector<Tty> ListTtys(const fs::path& root) {
  std::vector<Tty> ttys;
  std::error_code ec;
  const fs::path tty_class = root / "class" / "tty";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tty_class, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path link = tty_class / name / "device";
    if (!fs::exists(link, ec)) continue;  // virtual consoles and the like
    const fs::path dev = fs::canonical(link, ec);
    if (ec) continue;
    Tty tty{name, {}, std::nullopt};
    const fs::path driver = fs::canonical(dev / "driver", ec);
    if (!ec) tty.driver = driver.filename().string();
    tty.usb = UsbDeviceOf(dev, fs::canonical(root, ec));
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

}  // namespace

std::unique_ptr<RegNode> SysfsRegistry::Build() const {
  auto root = std::make_unique<RegNode>();
  RegNode& serialcomm = root->Ensure("HARDWARE").Ensure("DEVICEMAP").Ensure("SERIALCOMM");
  RegNode& ccs = root->Ensure("SYSTEM").Ensure("CurrentControlSet");
  RegNode* modem_class = nullptr;
  RegNode* ftdi_service = nullptr;
  int ftdi_count = 0;
  int modem_count = 0;

  for (const Tty& tty : ListTtys(root_)) {
    serialcomm.Set("\\Device\\" + tty.name, tty.name);
    if (!tty.usb) continue;
    const std::string vendor = ReadAttribute(*tty.usb / "idVendor");
    const std::string product_id = ReadAttribute(*tty.usb / "idProduct");
    if (vendor == "0403") {
      const std::string serial = ReadAttribute(*tty.usb / "serial");
      const std::string device = StrPrintf("VID_0403+PID_%s+%sA", UpperHex4(product_id).c_str(),
                                           serial.c_str());
      RegNode& instance = ccs.Ensure("Enum").Ensure("FTDIBUS").Ensure(device).Ensure("0000");
      instance.Set("DeviceDesc", ReadAttribute(*tty.usb / "product"));
      instance.Ensure("Device Parameters").Set("PortName", tty.name);
      instance.Ensure("Properties");
      if (tty.driver == "ftdi_sio") {
        if (ftdi_service == nullptr) {
          ftdi_service = &ccs.Ensure("services").Ensure("FTSER2K").Ensure("Enum");
        }
        ftdi_service->Set(std::to_string(ftdi_count++), "FTDIBUS\\" + device + "\\0000");
      }
    }
    if (tty.driver == "cdc_acm") {
      if (modem_class == nullptr) {
        modem_class = &root->Ensure("SYSTEM").Ensure("CurrentControlSet").Ensure("Control")
                           .Ensure("Class").Ensure("{4D36E96D-E325-11CE-BFC1-08002BE10318}");
      }
      RegNode& instance = modem_class->Ensure(StrPrintf("%04d", modem_count++));
      instance.Set("DriverDesc", ReadAttribute(*tty.usb / "product"));
      instance.Set("AttachedTo", tty.name);
    }
  }
  if (ftdi_service != nullptr) {
    ftdi_service->Set("Count", std::to_string(ftdi_count), true);
    ftdi_service->Set("NextInstance", std::to_string(ftdi_count), true);
  }
  return root;
}

}  // namespace qv
