// The handful of window-system types the core's message protocol is written in.
#pragma once

#include <cstdint>

namespace qv {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Handle of a window registered with a message loop; 0 is "no window".
using Hwnd = std::uint32_t;

inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

}  // namespace qv
