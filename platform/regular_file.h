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

// Files this program writes, taken so that a name planted by someone else cannot
// redirect the writing: never through a symbolic link, never into a file another user
// owns or that has other names (hard links).

// `path` itself for n = 1, else "<stem>-<n><ext>" (the extension after the file name's
// last dot): the names a file that must not replace another tries in turn.
std::string NumberedName(const std::string& path, int n);

// A new file for writing at `path`, or, when that name is taken, at the first free one
// of "<stem>-2<ext>", "<stem>-3<ext>" … (up to 999); `taken` gets the name used. Invalid
// with errno set when none could be made.
UniqueFd CreateNewFile(const std::string& path, std::string* taken);

// `path` for writing from its start: made when missing, emptied when it is a regular
// file of the user's with no other name, or a terminal or pipe; invalid with errno set
// otherwise (ELOOP for a symbolic link another user made, EPERM for a file of another
// user's or with other names).
UniqueFd OpenOwnFileForReplace(const std::string& path);

// Writes all of `bytes`; false (errno set) on failure.
bool WriteAll(int fd, const std::string& bytes);

}  // namespace qv
