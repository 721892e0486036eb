// Reading zip archives with minizip: open by path, walk the entries with their names
// and sizes, extract one entry into a sink.
//
// Entries are inflated here (minizip hands over the raw bytes), so that an entry is
// never inflated past the size its header gives or past a limit, whatever its data
// claims, and its CRC is checked before the extraction counts as done.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qv {

class ZipArchive {
 public:
  struct Entry {
    std::string name;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t crc = 0;
    int method = 0;
  };
  // kOverBudget: the archive as a whole asks for more work than an image archive can
  // (see Budget); kStopped: a stop was requested.
  enum class Extract { kOk, kTooBig, kFailed, kNoMemory, kOverBudget, kStopped };
  // What reading one archive may cost: the entries looked at and the bytes inflated
  // across all of them. A central directory can point thousands of entries at one
  // large one: each would be inflated whole.
  struct Budget {
    std::uint64_t entries = 0;
    std::uint64_t inflated_bytes = 0;
  };
  // Takes each inflated chunk; false stops the extraction as failed.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  // nullptr when the file cannot be read as an archive.
  static std::unique_ptr<ZipArchive> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::uint64_t EntryCount() const { return count_; }
  // What fstat said of the archive file that was opened; nothing when it could not.
  const std::optional<struct stat>& file_stat() const { return stat_; }
  // Move to the first or next entry; false at the end, when the archive is damaged, past
  // the budget's entries (over_budget()) or once a stop was requested (stopped()).
  bool First();
  bool Next();
  // From now on this archive's reading keeps within `budget` and ends as soon as `stop`
  // (when given; it may be set from any thread) is set.
  void Limit(const Budget& budget, const std::atomic<bool>* stop) {
    budget_ = budget;
    stop_ = stop;
  }
  bool over_budget() const { return over_budget_; }
  bool stopped() const { return stop_ != nullptr && stop_->load(); }
  const Entry& current() const { return current_; }

  // Inflates the current entry into `sink`. kTooBig when it would produce more than its
  // header's size or more than `limit` bytes (nothing beyond either reaches the sink);
  // kFailed for damaged data, a wrong CRC, an unknown method or a failing sink.
  Extract ExtractCurrent(std::uint64_t limit, const Sink& sink);
  // The same into a buffer of the header's size (kNoMemory when there is none), or into a new file at `path` (created
  // without following a symbolic link; removed again when the extraction fails).
  Extract ExtractToBuffer(std::uint64_t limit, std::unique_ptr<std::uint8_t[]>& buffer);
  Extract ExtractToFile(std::uint64_t limit, const std::string& path);

 private:
  explicit ZipArchive(void* handle) : zip_(handle) {}
  bool ReadCurrentInfo();

  bool Admit();  // the entry just moved to is within the budget and no stop was asked

  void* zip_;  // unzFile
  std::uint64_t count_ = 0;
  Budget budget_{~std::uint64_t{0}, ~std::uint64_t{0}};
  const std::atomic<bool>* stop_ = nullptr;
  std::uint64_t entries_seen_ = 0;
  std::uint64_t inflated_ = 0;
  bool over_budget_ = false;
  std::optional<struct stat> stat_;
  Entry current_;
};

}  // namespace qv
