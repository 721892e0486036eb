// Parsed version texts, of an image and of a handset.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv {

struct bsp_version_s {
  bool valid = false;
  std::string text;         // the first 64 bytes of the text
  int kind = 0;             // 'S', 'T' or 0
  int generation = 0;       // '8', '1'…'7', or '0'
  int boot_type = 0;        // the third character, or 0 outside every boot type class
  int variant = 0;          // 'A', 'B' or 0
  std::array<int, 7> hw{};  // the seven hardware characters
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct stack_version_s {
  bool valid = false;
  bool emergency = false;  // handset: it runs in emergency mode
  int operator_ = 0;       // image: 2 for "MRL_", 1 for "CBX_"
  int normal = 0;          // image: 1 for the "NORMAL" build
  std::string text;        // from the tag on, at most 255 characters
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool date_valid = false;
  std::uint8_t month = 0;  // index in the month table
  std::uint8_t day = 0;
  std::int32_t year = 0;
  std::uint8_t hour = 0, minute = 0, second = 0;
};

struct mmi_version_s {
  bool valid = false;
  int operator_ = 0;  // 2 when the operator part names MRL
  std::uint32_t major = 0, minor = 0;
  bool date_valid = false;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::int32_t year = 0;
  std::uint8_t hour = 0, minute = 0, second = 0;
};

// "KKK", "Jan" … "Dec": the month index of a build date.
inline constexpr std::array<const char*, 13> kMonthTable = {
    "KKK", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace qv

namespace qv {

// The worker's version records: the image's, the handset's, and the BSP record of the
// archive pre-check.
struct VersionRecords {
  bsp_version_s image_bsp, target_bsp, zipped_bsp;
  stack_version_s image_stack, target_stack;
  mmi_version_s image_mmi, target_mmi;
};

}  // namespace qv
