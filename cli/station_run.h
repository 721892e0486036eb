// qv-upgrader-cli --station: the station drawn on the terminal, its handsets'
// reports written as each ends.
#pragma once

#include "cli/cli_options.h"

namespace qv::cli {

// Runs the station until it ends; its exit status.
int RunStation(const Options& options);

}  // namespace qv::cli
