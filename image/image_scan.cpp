/*
 * Walks an image once and reports its version texts as views into the image's own bytes, so they
 * are valid no longer than those bytes. On x86-64 a vector pass proposes positions and an exact
 * check confirms them; the same check then walks the positions left over, or all of them on other
 * platforms. The BSP text has a fixed place, so it is slipped in before the first match at or past
 * its offset, or at the end.
 */
#include "image/image_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "image/version_parsers.h"

namespace qv {
namespace {

constexpr std::size_t kStackWindow = 255;
constexpr std::size_t kMmiWindow = 255;
constexpr std::size_t kBspWindow = 256;
// Texts are recognised at positions 0 to length − 38.
constexpr std::size_t kScanTail = 38;

#if defined(__x86_64__)
// Positions where a pattern's first and last bytes both match are candidates; random
// data rarely has them. Both patterns are looked for in one pass over the image.
constexpr std::size_t kMmiLast = kMmiStart.size() - 1;
constexpr std::size_t kMarkerLast = kStackMarker.size() - 1;
using CandidateFn = void (*)(void* ctx, std::size_t position);

// Returns the first position it did not look at.
// One 32-byte block: the candidate positions p … p + 31 as a bit mask.
__attribute__((target("avx2"))) inline std::uint32_t BlockAvx2(const std::uint8_t* d,
                                                                std::size_t p) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p));
  const __m256i mmi_end = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p + kMmiLast));
  const __m256i marker_end =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + p + kMarkerLast));
  const __m256i mmi = _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8(' ')),
                                       _mm256_cmpeq_epi8(mmi_end, _mm256_set1_epi8('_')));
  const __m256i marker =
      _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8(kStackMarker.front())),
                       _mm256_cmpeq_epi8(marker_end, _mm256_set1_epi8(kStackMarker.back())));
  // The cast to unsigned matters: movemask returns an int, and a hit at p + 31 makes it negative,
  // which would fill the upper half of the caller's 64-bit mask when widened.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(mmi, marker)));
}

// Returns the first position it did not look at.
__attribute__((target("avx2"))) std::size_t CandidatesAvx2(const std::uint8_t* d,
                                                            std::size_t len, std::size_t last,
                                                            CandidateFn fn, void* ctx) {
  std::size_t p = 0;
  // All 64 candidates must be at most `last`, and the furthest load, 32 bytes from p + 32 + 35,
  // must end inside the image. With len 200, last is 162: blocks start at 0 and 64, and 128 is
  // returned for the byte walk to go on from.
  for (; p + 64 <= last + 1 && p + 64 + kMarkerLast <= len; p += 64) {
    std::uint64_t mask = BlockAvx2(d, p) | std::uint64_t{BlockAvx2(d, p + 32)} << 32;
    while (mask != 0) {
      fn(ctx, p + static_cast<std::size_t>(__builtin_ctzll(mask)));
      // Clears the lowest set bit, so hits come out in ascending position: 0b10100 gives 2, then
      // 4.
      mask &= mask - 1;
    }
  }
  return p;
}

std::size_t CandidatesSse2(const std::uint8_t* d, std::size_t len, std::size_t last,
                           CandidateFn fn, void* ctx) {
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i underscore = _mm_set1_epi8('_');
  const __m128i first_a = _mm_set1_epi8(kStackMarker.front());
  const __m128i last_b = _mm_set1_epi8(kStackMarker.back());
  auto load = [d](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
  };
  std::size_t p = 0;
  for (; p + 16 <= last + 1 && p + 16 + kMarkerLast <= len; p += 16) {
    const __m128i first = load(p);
    const __m128i mmi = _mm_and_si128(_mm_cmpeq_epi8(first, blank),
                                      _mm_cmpeq_epi8(load(p + kMmiLast), underscore));
    const __m128i marker = _mm_and_si128(_mm_cmpeq_epi8(first, first_a),
                                         _mm_cmpeq_epi8(load(p + kMarkerLast), last_b));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(mmi, marker)));
    while (mask != 0) {
      fn(ctx, p + static_cast<std::size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
  return p;
}

std::size_t Candidates(const std::uint8_t* d, std::size_t len, std::size_t last, CandidateFn fn,
                       void* ctx) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? CandidatesAvx2(d, len, last, fn, ctx) : CandidatesSse2(d, len, last, fn, ctx);
}
#endif

}  // namespace

void ScanImageTexts(std::span<const std::uint8_t> image,
                    const std::function<void(ImageText, std::string_view)>& found) {
  const std::size_t len = image.size();
  // For a shorter image the unsigned subtraction below would wrap.
  if (len < kScanTail) return;
  const std::size_t last = len - kScanTail;
  const std::uint8_t* d = image.data();

  // A window cut short by the image's end reads as zero beyond it (see Text).
  auto window = [&](std::size_t at, std::size_t size) {
    const std::size_t n = at < len ? std::min(size, len - at) : 0;
    return std::string_view(reinterpret_cast<const char*>(d + at), n);
  };
  // An image under 123 bytes (85 + 38) gets no BSP text reported.
  bool bsp_done = kBspOffset > last;
  auto bsp_up_to = [&](std::size_t p) {
    if (!bsp_done && kBspOffset <= p) {
      found(ImageText::kBsp, window(kBspOffset, kBspWindow));
      bsp_done = true;
    }
  };
  // Vector candidates match in two bytes only, so the whole pattern is compared here. With p at
  // most len − 38, the 36-byte marker compare stays inside the image.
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
#if defined(__x86_64__)
  // A capturing lambda cannot become a plain function pointer, so `check` travels as the context
  // pointer.
  p = Candidates(
      d, len, last,
      [](void* ctx, std::size_t at) { (*static_cast<decltype(check)*>(ctx))(at); }, &check);
#endif
  for (; p <= last; ++p) check(p);
  // Reports the BSP text if no match lay at or past offset 85.
  bsp_up_to(last);
}

}  // namespace qv
