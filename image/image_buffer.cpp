/*
 * Fills an image's memory from its file and works out which bytes are sent, counted in segments
 * rounded up.
 */
#include "image/image_buffer.h"

#include <unistd.h>

namespace qv {

namespace {

int SegmentsOf(std::uint64_t length) {
  return static_cast<int>(length / kSegmentSize + (length % kSegmentSize != 0 ? 1 : 0));
}

}  // namespace

bool ReadPlainBytes(image_buffer_s& image) {
  std::uint64_t done = 0;
  while (done < image.length) {
    // One pread may return less than asked, so each round goes on at `done`; end of file or an
    // error leaves `done` short of `length`.
    const ssize_t n = pread(image.file.get(), image.data.get() + done, image.length - done,
                            static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done == image.length;
}

void update_segment_count(image_buffer_s& image) {
  image.segment_count = SegmentsOf(image.send_length);
}

SendArea WholeImageArea(std::uint64_t image_length) {
  return {0, image_length, 1, SegmentsOf(image_length)};
}

// An image no longer than the boot loader's area gives length 0, where the unsigned subtraction
// would wrap. 200000 bytes give 68928, in two segments.
SendArea StackOnlyArea(std::uint64_t image_length) {
  const std::uint64_t length =
      image_length > kBootloaderAreaSize ? image_length - kBootloaderAreaSize : 0;
  return {kBootloaderAreaSize, length, 0, SegmentsOf(length)};
}

void choose_area(image_buffer_s& image, const SendArea& area) {
  image.send_offset = area.offset;
  image.send_length = area.length;
  image.with_bootloader = area.with_bootloader;
  image.segment_count = area.segment_count;
}

}  // namespace qv
