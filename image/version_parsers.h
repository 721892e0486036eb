// The parsers of the three version texts, for the image and for the handset.
//
// Texts are 8-bit. An image's stack and MMI texts come as their whole window, which
// may hold more than one C string: characters are read by position across a zero
// byte, while searches and copies stop at one. The BSP text ends at its first zero
// byte. A character looked at beyond the end reads as zero. Log lines go through the
// sink.
#pragma once

#include <string_view>

#include "image/version_records.h"
#include "log/log_writer.h"

namespace qv {

// The BSP text of an image, e.g. "S8M B  AAAAAAA V1.2.3".
bool parse_bsp_ver(std::string_view text, bsp_version_s& record, const LogWriter& log);
// The handset's hardware-version reply (the text after "+HWVER: "). `generation_8`,
// when given, is set once the second character has been found to be '8' (the port
// search marks a port as a handset from there on).
bool parse_target_bsp_ver(std::string_view reply, bsp_version_s& record, const LogWriter& log,
                          bool* generation_8 = nullptr);

bool parse_binary_stack_version(std::string_view text, stack_version_s& record,
                                const LogWriter& log);
bool parse_target_stack_version(std::string_view reply, stack_version_s& record);
// Range check of the handset's stack build date.
void validate_stack_date(stack_version_s& record);

// side 0: the image's MMI text; side 1: the handset's reply to "AT+SYSVer".
bool parse_mmi_version(std::string_view text, int side, mmi_version_s& record);

// An 8-bit text as UTF-8, byte for byte (ISO 8859-1), for the log and for boxes.
std::string Latin1ToUtf8(std::string_view text);

// The text up to its first zero byte.
std::string_view CText(std::string_view text);

}  // namespace qv
