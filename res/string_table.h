// The application's string table: every text shown to the user, by number. Shared by
// all front ends; the core only carries the numbers.
#pragma once

#include <string_view>

namespace qv {

// The text of string `id`; empty when there is none.
std::string_view LoadString(int id);

inline constexpr int IDS_FILE_OPEN_FAIL = 133;
inline constexpr int IDS_FILE_SIZE_BIG = 134;
inline constexpr int IDS_MEM_ALLOC_FAIL = 135;
inline constexpr int IDS_WRONG_BSP_VER = 137;
inline constexpr int IDS_NOT_QV_BINARY = 138;
inline constexpr int IDS_UPGRADE_FAILED_REBOOT = 146;
inline constexpr int IDS_CONNECTION_FAILED = 147;
inline constexpr int IDS_SW_LOWER = 151;
inline constexpr int IDS_BINARY_VERSION_UNKNOWN = 153;
inline constexpr int IDS_MISMATCH_56 = 156;
inline constexpr int IDS_MISMATCH_57 = 157;
inline constexpr int IDS_MISMATCH_58 = 158;
inline constexpr int IDS_SW_LOWER_60 = 160;
inline constexpr int IDS_MISMATCH_62 = 162;
inline constexpr int IDS_MISMATCH_63 = 163;
inline constexpr int IDS_MISMATCH_64 = 164;
inline constexpr int IDS_HW_UPGRADE_71 = 171;
inline constexpr int IDS_WRONG_IMAGE_99 = 200;
inline constexpr int IDS_WRONG_IMAGE_101 = 201;
inline constexpr int IDS_SAME_VERSION_QUESTION = 204;
inline constexpr int IDS_SW_LOWER_BY_DATE = 57354;
inline constexpr int IDS_INCOMPATIBLE_BINARY = 57361;

}  // namespace qv
