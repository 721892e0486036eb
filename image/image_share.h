// One copy of an image in memory for all the sessions of a process that load it.
//
// Station mode runs a session per handset, all with the same image: each holding its
// own copy of up to 29 MiB would multiply the memory by the number of handsets. The
// share keeps no bytes of its own, only weak references to the bytes sessions hold,
// so an image no session holds any more is gone from memory as it is today.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The bytes of a loaded image; nobody writes to them once they are loaded.
using ImageBytes = std::shared_ptr<std::uint8_t[]>;

// A file as it was when it was opened: a file replaced, rewritten or touched since is
// another one, and its bytes are read afresh.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// A plain image file, or one entry of an archive with what its headers say of it.
struct ImageKey {
  FileIdentity file;
  std::string entry;  // empty for a plain file
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;

  bool operator==(const ImageKey&) const = default;
};

// Thread-safe; kept by whoever runs several sessions, for as long as they run.
class ImageShare {
 public:
  // One load through the share. It holds the share's lock from its construction to
  // its end, across the read: a load of the same image that starts meanwhile waits,
  // then finds the bytes this one kept instead of reading a second copy.
  class Load {
   public:
    Load(ImageShare& share, ImageKey key);
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // The bytes a session still holds for the key; nullptr when they must be read.
    const ImageBytes& held() const { return held_; }
    // Offers the bytes just read for the key to the loads that follow. They must have
    // an allocation of their own, apart from their count (not from make_shared): the
    // share's weak reference would otherwise keep the whole image alive.
    void Keep(const ImageBytes& bytes);

   private:
    ImageShare& share_;
    std::unique_lock<std::mutex> lock_;
    ImageKey key_;
    ImageBytes held_;
  };

  ImageShare() = default;
  ImageShare(const ImageShare&) = delete;
  ImageShare& operator=(const ImageShare&) = delete;

  // An image loaded and checked once for a whole run (a station's): every session that
  // loads its path takes these bytes, whatever the file holds by then, so that each
  // handset of the run gets the image the run started with.
  struct Pinned {
    std::string path;
    ImageBytes bytes;
    std::uint64_t length = 0;
    bool from_archive = false;  // the bytes are the archive's image entry
  };
  void Pin(Pinned pinned);
  std::optional<Pinned> PinnedFor(const std::string& path);

 private:
  struct Entry {
    ImageKey key;
    std::weak_ptr<std::uint8_t[]> bytes;
  };
  // Forgets the images no session holds any more.
  void DropReleased();

  std::mutex mutex_;
  std::vector<Entry> entries_;
  // Apart from the loads' lock: a session looks for the pinned image without waiting
  // for another session's read.
  std::mutex pin_mutex_;
  std::optional<Pinned> pinned_;
};

}  // namespace qv
