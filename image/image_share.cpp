/*
 * Lets loads of the same image find each other's bytes through a list of weak references, searched
 * and changed only under the lock a Load holds. The pinned image has its own lock and a strong
 * reference, so its bytes stay at least until another is pinned or the share ends.
 */
#include "image/image_share.h"

#include <algorithm>
#include <utility>

namespace qv {
namespace {

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

ImageShare::Load::Load(ImageShare& share, ImageKey key)
    : share_(share), lock_(share.mutex_), key_(std::move(key)) {
  share_.DropReleased();
  for (const Entry& e : share_.entries_) {
    if (e.key == key_) {
      // Null if the last holder let go after the sweep above.
      held_ = e.bytes.lock();
      break;
    }
  }
}

void ImageShare::Load::Keep(const ImageBytes& bytes) {
  // Dropping the old entry keeps one per key, so the constructor may stop at its first match.
  std::erase_if(share_.entries_, [this](const Entry& e) { return e.key == key_; });
  share_.entries_.push_back({key_, bytes});
  held_ = bytes;
}

void ImageShare::Pin(Pinned pinned) {
  std::lock_guard lock(pin_mutex_);
  pinned_ = std::move(pinned);
}

std::optional<ImageShare::Pinned> ImageShare::PinnedFor(const std::string& path) {
  std::lock_guard lock(pin_mutex_);
  if (pinned_ && pinned_->path == path) return pinned_;
  return std::nullopt;
}

void ImageShare::DropReleased() {
  std::erase_if(entries_, [](const Entry& e) { return e.bytes.expired(); });
}

}  // namespace qv
