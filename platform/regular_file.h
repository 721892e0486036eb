// Opening a file that must be a regular file, without ever blocking on something that
// is not: a FIFO opened for reading waits for a writer, a device may never end.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace qv {

// A read-only descriptor of `path` (in blocking mode again once it is known to be a
// regular file); invalid with errno set when it cannot be opened, or EINVAL when it
// names anything but a regular file.
UniqueFd OpenRegularFile(const std::string& path);

// `path` names something that exists and is not a regular file (a FIFO, a device, a
// folder). A symbolic link counts as what it leads to.
bool IsSpecialFile(const std::string& path);

}  // namespace qv
