// What --list prints: every port a run would try for a handset, one a line, in the
// form --port takes, with its kind and, for an FTDI cable, the adapter's serial number
// (the form --ports takes) and where it is plugged in.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace qv::cli {

// "/dev/ttyUSB0  cable  QV0001A  USB 1-1.2" for each FTDI cable's port, then
// "/dev/ttyACM0  modem  Marlune QV USB Modem" for each handset on its own USB modem port.
std::vector<std::string> CandidateLines(Registry& registry);

}  // namespace qv::cli
