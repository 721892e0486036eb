// The session's image in memory and the area of it that the transfer sends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/unique_fd.h"

namespace qv {

// No image file and no archive entry may hold more than 29 MiB.
inline constexpr std::uint64_t kMaxImageSize = 29ull * 1048576;  // 30408704
inline constexpr std::uint64_t kSegmentSize = 65536;
inline constexpr std::uint64_t kBootloaderAreaSize = 131072;

struct image_buffer_s {
  std::string path;           // chosen by the user
  bool from_archive = false;  // data holds an archive entry
  // Shared by the sessions of a process that load the same image; never written to
  // once loaded.
  std::shared_ptr<std::uint8_t[]> data;
  std::uint64_t length = 0;
  std::uint64_t send_offset = 0;
  std::uint64_t send_length = 0;
  int segment_count = 0;
  int with_bootloader = 0;
  UniqueFd file;  // the plain image file, open from loading until the session ends

  std::span<const std::uint8_t> bytes() const {
    return data ? std::span<const std::uint8_t>(data.get(), length) : std::span<const std::uint8_t>();
  }
  std::span<const std::uint8_t> area() const { return bytes().subspan(send_offset, send_length); }
};

// Reads `length` bytes of the plain image file into `data`; false when the file ended
// early or could not be read.
bool ReadPlainBytes(image_buffer_s& image);

// segment_count from send_length: 65536 bytes are one segment, 65537 two.
void update_segment_count(image_buffer_s& image);

// The area of an image that a transfer sends: the whole image with its boot loader,
// or only the stack area after the boot loader's.
struct SendArea {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  int with_bootloader = 0;
  int segment_count = 0;
};
SendArea WholeImageArea(std::uint64_t image_length);
SendArea StackOnlyArea(std::uint64_t image_length);
void choose_area(image_buffer_s& image, const SendArea& area);

}  // namespace qv
