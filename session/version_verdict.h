// What an upgrade with the loaded image would do for a handset whose versions were
// read, said without asking the user anything or showing a box; and whether a handset
// runs an image, for the look after an upgrade.
#pragma once

#include <cstdint>
#include <string>

#include "image/version_policy.h"
#include "image/version_records.h"
#include "log/log_writer.h"

namespace qv {

// "would upgrade: stack only", "would upgrade: the whole image, boot loader included",
// "would refuse: <why>", "would ask: same version". The policy runs as for an upgrade
// (its log lines included); its question is not asked.
std::string PolicyVerdict(const VersionRecords& records, const PolicyOptions& options,
                          std::uint64_t image_length, const LogWriter& log);

// The handset's MMI version and build time and its stack version are the image's.
bool RunsImage(const VersionRecords& records);

// The hardware part of a handset's hardware text: "+HWVER: S8MAAZ01234 V2.1.0" gives
// "S8MAAZ01234", what is left without the answer's tag and the boot loader's version.
std::string HardwarePart(std::string_view hardware_text);

// "MMI 1.5 built Jan 15 2024 12:34:56, stack 1.2.3" of the handset's records (side 1)
// or of the image's (side 0); a record that could not be read says so.
std::string VersionsInWords(const VersionRecords& records, int side);

}  // namespace qv
