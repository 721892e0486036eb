// A /sys shaped like the kernel's, built up device by device, for the sysfs view's
// tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/image_builder.h"

namespace qv::test {

class FakeSysfs {
  using Path = std::filesystem::path;

 public:
  FakeSysfs() {
    root_ = dir_.path() + "/sys";
    Dir("bus/usb-serial/drivers/ftdi_sio");
    Dir("bus/usb/drivers/ftdi_sio");
    Dir("bus/usb/drivers/cdc_acm");
    Dir("bus/platform/drivers/serial8250");
    Dir("devices/virtual/tty/tty0");  // a virtual console: no device behind it
    std::filesystem::create_directories(root_ / "class/tty");
    std::filesystem::create_directory_symlink(root_ / "devices/virtual/tty/tty0",
                                              root_ / "class/tty/tty0");
  }
  std::string root() const { return root_.string(); }

  void MainboardPort(const std::string& tty) {
    const Path dev = Dir("devices/platform/serial8250");
    if (!std::filesystem::exists(dev / "driver"))
      Link(dev / "driver", "bus/platform/drivers/serial8250");
    Tty(tty, dev);
  }
  // A USB device below the first root hub; `path` nests it behind hubs ("1-3/1-3.2").
  // Without a serial number there is no serial attribute at all.
  Path Usb(const std::string& path, const std::string& vendor, const std::string& product_id,
           const char* serial, const std::string& product = "FT232R USB UART") {
    const Path dev = Dir("devices/pci0000:00/0000:00:14.0/usb1/" + path);
    Attr(dev / "idVendor", vendor);
    Attr(dev / "idProduct", product_id);
    Attr(dev / "product", product);
    if (serial != nullptr) Attr(dev / "serial", serial);
    return dev;
  }
  // A tty on interface `number` of `usb`, served by ftdi_sio (through a usb-serial port
  // device, as the kernel does) or by cdc_acm (on the interface itself).
  void UsbPort(const Path& usb, int number, const std::string& tty, const std::string& driver) {
    const Path interface = Dir(usb / (usb.filename().string() + ":1." + std::to_string(number)));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", number);
    Attr(interface / "bInterfaceNumber", hex);
    Link(interface / "driver", "bus/usb/drivers/" + driver);
    if (driver == "cdc_acm") return Tty(tty, interface);
    const Path port = Dir(interface / tty);
    Link(port / "driver", "bus/usb-serial/drivers/" + driver);
    Tty(tty, port);
  }

 private:
  Path Dir(const Path& p) {
    const Path full = p.is_absolute() ? p : root_ / p;
    std::filesystem::create_directories(full);
    return full;
  }
  void Attr(const Path& file, const std::string& value) { std::ofstream(file) << value << "\n"; }
  void Link(const Path& at, const std::string& target) {
    std::filesystem::create_directory_symlink(root_ / target, at);
  }
  // The device's tty folder, its "device" link back to the device, and the class link.
  void Tty(const std::string& name, const Path& device) {
    const Path tty = Dir(device / "tty" / name);
    std::filesystem::create_directory_symlink(device, tty / "device");
    std::filesystem::create_directory_symlink(tty, root_ / "class/tty" / name);
  }

  TempDir dir_;
  Path root_;
};

}  // namespace qv::test
