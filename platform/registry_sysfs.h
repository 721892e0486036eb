// This machine's serial ports, seen as the registry keys port discovery reads.
//
// From <root>/class/tty (root is /sys, or another folder shaped like it for tests):
//  - HARDWARE\DEVICEMAP\SERIALCOMM: one value per tty with a device behind it (not
//    the virtual consoles), named "\Device\<tty>", whose data is the tty's name;
//  - SYSTEM\CurrentControlSet\services\FTSER2K\Enum: the device paths
//    ("FTDIBUS\<device>\0000") of the ttys bound to ftdi_sio, whatever their USB ids;
//  - SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device>\0000\Device Parameters: a
//    "PortName" for every tty bound to ftdi_sio or on a USB device of vendor 0403.
//    <device> is one key per tty, "VID_0403+PID_6001+<serial>A": the serial number
//    (or "&" and the USB device's name, "&1-1.2", when it has none) followed by the
//    interface as a letter (A for 00, B for 01 …);
//  - the modem device class: one instance key "0000", "0001" … per USB modem tty
//    (cdc_acm), with "DriverDesc" (the USB product string) and "AttachedTo" (the
//    tty's name).
// The maker's driver service FTSER2K_ZR_QV has no counterpart here.
#pragma once

#include <string>

#include "platform/registry.h"

namespace qv {

inline constexpr std::string_view kModemClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";

class SysfsRegistry final : public Registry {
 public:
  explicit SysfsRegistry(std::string root) : root_(std::move(root)) {}

 protected:
  // A root without class/tty gives an empty view; Problem() says why. An attribute
  // that is not a small regular file (see ReadSourceFile) reads as empty, and the first
  // such is named in Problem() too.
  std::unique_ptr<RegNode> Build(std::string& problem) const override;

 private:
  std::string root_;
};

// The USB interface a character device belongs to, as sysfs names it ("1-1.2:1.0": the
// place on the bus and the interface, so the two ports of a dual chip differ and a
// clone chip's twin with the same serial number too); empty for a device that is no
// USB device's (a pseudo-terminal, a mainboard port) or one sysfs does not show. Read
// from <root>/dev/char, root being QV_SYSFS_ROOT when set, else /sys.
std::string UsbInterfaceOfDevice(unsigned major, unsigned minor);

}  // namespace qv
