// The folder below the temporary folder into which archive entries for the modem
// procedure are extracted, and safe joining of entry names onto it.
#pragma once

#include <optional>
#include <string>

#include "log/log_book.h"

namespace qv {

// $TMPDIR, else /tmp; without a trailing slash.
std::string TempFolder();
// Where the extraction root lives: $XDG_RUNTIME_DIR (private to the user) when set,
// else the temporary folder; without a trailing slash.
std::string ExtractionBase();
// "<base>/15a82b0b-4b06-40ce-a9be-46547918955f-<uid>/": the user id in the name keeps
// users of a shared temporary folder apart.
std::string ExtractionRoot(const std::string& base);
// Creates `folder` (mode 0700) when it does not exist, then checks without following
// links that it is a real folder of this user that nobody else may enter. Empty when
// it is; otherwise what is wrong with it, for the log.
std::string EnsurePrivateFolder(const std::string& folder);
// "<root>YYYYMMDD_hhmmss/"
std::string StampFolder(const std::string& root, const LocalTime& t);

// Removes a folder with everything inside it (symbolic links are removed, never
// followed). Stops at the first file that cannot be deleted. Returns whether the
// folder itself was removed; an empty path gives false.
bool delete_folder(const std::string& folder);

// Where entry `name` lands inside `folder` (which ends with '/'), with '\' taken as a
// separator and the folders on the way created. Nothing when the name is absolute,
// holds a ".." part or a NUL byte, or would otherwise lead outside the folder.
std::optional<std::string> EntryPathInside(const std::string& folder, const std::string& name);

}  // namespace qv
