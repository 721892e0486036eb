/*
 * Converts port names between device path and log form, and turns errno values into log texts,
 * user hints and a retry verdict. The text builders pass the name through PortNameForLog, so
 * "/dev/ttyUSB0" and "ttyUSB0" produce the same message.
 */
#include "serial/serial_backend.h"

#include <cerrno>

#include "platform/str_printf.h"

namespace qv {

std::string DevicePathOf(const std::string& name) {
  // Emptiness is tested first because front() on an empty string is undefined; an empty name
  // becomes "/dev/".
  if (!name.empty() && name.front() == '/') return name;
  return "/dev/" + name;
}

std::string PortNameForLog(const std::string& name) {
  constexpr std::string_view kDev = "/dev/";
  // Cuts the leading prefix alone, so "/dev/serial/by-id/x" becomes "serial/by-id/x".
  if (name.starts_with(kDev)) return name.substr(kDev.size());
  return name;
}

std::string OpenFailText(const std::string& name, int error) {
  return StrPrintf("%s Port open fail - CreateFile fail GetLastError[%d]\n",
                   PortNameForLog(name).c_str(), error);
}

std::string SetupFailText(const std::string& name, int error) {
  return StrPrintf("%s Serial setup Fail - SetCommState fail GetLastError[%d] ",
                   PortNameForLog(name).c_str(), error);
}

std::string OpenFailHint(const std::string& name, int error) {
  const std::string port = PortNameForLog(name);
  switch (error) {
    case EACCES:
    case EPERM:
      return StrPrintf(
          "%s: no permission to open the port. Add your user to the dialout group "
          "(sudo usermod -aG dialout $USER, then log in again) or install "
          "scripts/60-marlune-qv.rules (see the README).\n",
          port.c_str());
    case EBUSY:
      return StrPrintf(
          "%s is busy: another program has the port open (a terminal program, or "
          "ModemManager probing it). Close that program and try again.\n",
          port.c_str());
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return StrPrintf("%s: no such port. Check that the cable is plugged in and the port's "
                       "name (qv-upgrader-cli --list shows the candidates).\n",
                       port.c_str());
    case ENOTTY:
    case EISDIR:
      return StrPrintf("%s is not a serial port. Name the handset cable's port (qv-upgrader-cli "
                       "--list shows the candidates).\n",
                       port.c_str());
    default:
      return {};
  }
}

bool OpenErrorIsLasting(int error) {
  // Any error not listed counts as passing, even one for which OpenFailHint has no text; a new
  // permanent error must be added here.
  return error == EACCES || error == EPERM || error == ENOTTY || error == EISDIR;
}

}  // namespace qv
