/*
 * Probes the modem class's instance keys in ascending order and lists those that open, so gaps in
 * the numbering are skipped.
 */
#include "modem/modem_registry.h"

#include "platform/registry_sysfs.h"
#include "platform/str_printf.h"

namespace qv {

std::vector<ModemInstance> ReadModemInstances(const Registry& registry) {
  std::vector<ModemInstance> modems;
  for (int n = 0; n < 100; ++n) {
    // Two digits follow a fixed 00: n = 7 opens 0007.
    const auto key = registry.Open(std::string(kModemClassKey) + StrPrintf("\\00%02d", n));
    if (!key) continue;
    modems.push_back({n, key->Value("DriverDesc").value_or(""), key->Value("AttachedTo").value_or("")});
  }
  return modems;
}

}  // namespace qv
