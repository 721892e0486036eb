// A station upgrades every handset of its run with one image, so it checks the image
// whole before the first handset, as START checks it (the archive and its entry, the
// size, the version texts): a file that is not an image ends the run at once with the
// reason, instead of being refused handset by handset.
#pragma once

#include <string>

#include "image/image_share.h"

namespace qv {

// Empty when `path` holds an image a session can send; otherwise why not, in the words
// START would show. Loaded through `share` (may be null), where the bytes are pinned for
// every session of the run that loads `path`, whatever becomes of the file; `kept` (may
// be null) gets the bytes, and `mmi` (may be null) the image's MMI version text.
std::string StationImageProblem(const std::string& path, ImageShare* share, ImageBytes* kept,
                                std::string* mmi = nullptr);

}  // namespace qv
