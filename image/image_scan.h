// Finding the version texts in an image.
//
// The stack text follows the marker "A0712639-C1F7-43ad-887E-42BA1473A4BB"; the MMI
// text begins with " SOCQV_"; the BSP text lies at offset 85. Every occurrence is
// reported in the order of its position, so that the last one wins.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kStackMarker = "A0712639-C1F7-43ad-887E-42BA1473A4BB";
inline constexpr std::string_view kMmiStart = " SOCQV_";
inline constexpr std::size_t kBspOffset = 85;

enum class ImageText { kBsp, kStack, kMmi };

// Calls `found` for each text in position order with its whole window as the image
// holds it (shorter where the image ends; the parsers read zero beyond): a window may
// hold more than one C string (the MMI text's build date and time are two), so it is
// not cut at a zero byte.
void ScanImageTexts(std::span<const std::uint8_t> image,
                    const std::function<void(ImageText, std::string_view)>& found);

}  // namespace qv
