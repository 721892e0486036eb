// Log levels and the colours the callers use, as 0x00BBGGRR colour references.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int LOG_TX = 1;    // text sent to the handset
inline constexpr int LOG_RX = 2;    // text received from the handset
inline constexpr int LOG_NOTE = 3;  // everything else

using Colour = std::uint32_t;

inline constexpr Colour kBlack = 0x00000000;
inline constexpr Colour kRed = 0x000000FF;
inline constexpr Colour kAmber = 0x000099CC;  // timer notes
inline constexpr Colour kBrown = 0x00003399;  // level-1 lines
inline constexpr Colour kBlue = 0x00FF0000;   // level-2 lines

}  // namespace qv
