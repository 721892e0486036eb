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
// else the user's cache folder ($XDG_CACHE_HOME, ~/.cache), else the temporary folder;
// without a trailing slash.
std::string ExtractionBase();
// "<base>/15a82b0b-4b06-40ce-a9be-46547918955f-<uid>/": the user id in the name keeps
// users of a shared temporary folder apart.
std::string ExtractionRoot(const std::string& base);
// Creates `folder` (mode 0700) when it does not exist, then checks without following
// links that it is a real folder of this user that nobody else may enter. Empty when
// it is; otherwise what is wrong with it, for the log.
std::string EnsurePrivateFolder(const std::string& folder);
// "<folder>YYYYMMDD_hhmmss/"
std::string StampFolder(const std::string& folder, const LocalTime& t);

// The root is shared by every upgrader the user runs, and several may run at once:
// each process extracts below a folder of its own, "<root><pid>-<random>/", which only
// it empties and removes. The random part keeps a new process whose id was used
// before from taking over the folder its predecessor left.
std::string OwnExtractionFolder(const std::string& root);
// Removes what is below `root` but the folders of processes that still run: what
// a process killed outright has left behind. A process runs while it holds the lock on
// the mark in its folder (HoldOwnExtractionFolder), in whatever PID namespace.
void RemoveFoldersOfEndedProcesses(const std::string& root);
// Marks `folder` (this process's own, made already) as in use until the process ends;
// false when the mark cannot be made there.
bool HoldOwnExtractionFolder(const std::string& folder);
// Removes everything in this process's own folder but its mark: the extraction before.
void EmptyOwnExtractionFolder(const std::string& folder);
// `folder` (this process's own) is removed when the process ends, normally or in order
// on a signal; RemoveOwnExtractionFolders removes them at once, for an end that skips
// the ordinary exit.
void RemoveAtExit(const std::string& folder);
void RemoveOwnExtractionFolders();

// Removes a folder with everything inside it (symbolic links are removed, never
// followed). Stops at the first file that cannot be deleted. Returns whether the
// folder itself was removed; an empty path gives false.
bool delete_folder(const std::string& folder);

// Where entry `name` lands inside `folder` (which ends with '/'), with '\' taken as a
// separator and the folders on the way created. Nothing when the name is absolute,
// holds a ".." part or a NUL byte, or would otherwise lead outside the folder.
std::optional<std::string> EntryPathInside(const std::string& folder, const std::string& name);

}  // namespace qv
