#include "image/image_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image/version_parsers.h"

namespace qv {
namespace {

constexpr std::size_t kStackWindow = 255;
constexpr std::size_t kMmiWindow = 255;
constexpr std::size_t kBspWindow = 256;
// Texts are recognised at positions 0 to length − 38.
constexpr std::size_t kScanTail = 38;

}  // namespace

void ScanImageTexts(std::span<const std::uint8_t> image,
                    const std::function<void(ImageText, std::string_view)>& found) {
  const std::size_t len = image.size();
  if (len < kScanTail) return;
  const std::size_t last = len - kScanTail;
  const std::uint8_t* d = image.data();

  auto window = [&](std::size_t at, std::size_t size) {
    const std::size_t n = at < len ? std::min(size, len - at) : 0;
    return CText(std::string_view(reinterpret_cast<const char*>(d + at), n));
  };
  bool bsp_done = kBspOffset > last;
  auto bsp_up_to = [&](std::size_t p) {
    if (!bsp_done && kBspOffset <= p) {
      found(ImageText::kBsp, window(kBspOffset, kBspWindow));
      bsp_done = true;
    }
  };
  auto check = [&](std::size_t p) {
    if (d[p] == ' ' && std::memcmp(d + p, kMmiStart.data(), kMmiStart.size()) == 0) {
      bsp_up_to(p);
      found(ImageText::kMmi, window(p, kMmiWindow));
    } else if (d[p] == 'A' && std::memcmp(d + p, kStackMarker.data(), kStackMarker.size()) == 0) {
      bsp_up_to(p);
      found(ImageText::kStack, window(p + kStackMarker.size(), kStackWindow));
    }
  };

  std::size_t p = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time: a position is a candidate only when both the first
  // and the last byte of a pattern match there, which random data rarely does.
  constexpr std::size_t kMmiLast = kMmiStart.size() - 1;
  constexpr std::size_t kMarkerLast = kStackMarker.size() - 1;
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i underscore = _mm_set1_epi8('_');
  const __m128i letter_a = _mm_set1_epi8('A');
  const __m128i letter_b = _mm_set1_epi8(static_cast<char>(kStackMarker.back()));
  for (; p + 16 <= last + 1 && p + 16 + kMarkerLast <= len; p += 16) {
    const auto load = [d](std::size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
    };
    const __m128i first = load(p);
    const __m128i mmi = _mm_and_si128(_mm_cmpeq_epi8(first, blank),
                                      _mm_cmpeq_epi8(load(p + kMmiLast), underscore));
    const __m128i marker = _mm_and_si128(_mm_cmpeq_epi8(first, letter_a),
                                         _mm_cmpeq_epi8(load(p + kMarkerLast), letter_b));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(mmi, marker)));
    while (mask != 0) {
      check(p + static_cast<std::size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; p <= last; ++p) check(p);
  bsp_up_to(last);
}

}  // namespace qv
