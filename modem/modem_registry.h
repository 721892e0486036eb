// The USB modem devices of the registry's modem class: instance keys 0000 to 0099,
// each with its driver description and the port it is attached to.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace qv {

struct ModemInstance {
  int number;               // 0 … 99
  std::string DriverDesc;   // empty when the key has none
  std::string AttachedTo;   // the port name
};

std::vector<ModemInstance> ReadModemInstances(const Registry& registry);

}  // namespace qv
