#include "serial/serial_backend.h"

#include "platform/str_printf.h"

namespace qv {

std::string DevicePathOf(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return "/dev/" + name;
}

std::string PortNameForLog(const std::string& name) {
  constexpr std::string_view kDev = "/dev/";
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

}  // namespace qv
