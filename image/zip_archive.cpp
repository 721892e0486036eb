/*
 * Opens a zip archive over an already opened regular file and walks its entries, copying the
 * header fields of the one reached into current_, which the extraction methods work from. First or
 * Next must therefore have returned true before an extraction. ExtractToBuffer and ExtractToFile
 * pass a sink to ExtractCurrent, which reads raw bytes, inflates them if needed and checks size
 * and CRC at the end. The walk counts entries and the extraction counts bytes against budget_.
 */
#include "image/zip_archive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/regular_file.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The raw read of the current entry, closed on every path.
class RawEntry {
 public:
  explicit RawEntry(unzFile zip) : zip_(zip) {
    int method = 0, level = 0;
    // The final 1 asks minizip for the raw bytes, so it neither inflates nor checks the CRC;
    // ExtractCurrent does both.
    open_ = unzOpenCurrentFile2(zip_, &method, &level, 1) == UNZ_OK;
  }
  ~RawEntry() {
    if (open_) unzCloseCurrentFile(zip_);
  }
  bool ok() const { return open_; }
  // Bytes read, 0 at the end, negative on an error.
  int Read(std::uint8_t* buf, unsigned size) { return unzReadCurrentFile(zip_, buf, size); }

 private:
  unzFile zip_;
  bool open_ = false;
};

class Inflater {
 public:
  // Negative window bits select bare deflate data without a zlib header or trailer, the form zip
  // entries hold.
  Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::Open(const std::string& path) {
  // The archive is read through a descriptor known to be a regular file, so that a
  // FIFO or a device named as an image never blocks the reader.
  UniqueFd fd = OpenRegularFile(path);
  if (!fd) return nullptr;
  struct stat st {};
  const bool stat_known = fstat(fd.get(), &st) == 0;
  std::FILE* file = fdopen(fd.get(), "rb");
  if (file == nullptr) return nullptr;
  // The stream owns the descriptor once fdopen has succeeded; without the release both would close
  // it.
  fd.release();
  zlib_filefunc64_def funcs{};
  // This fills in the whole table, opaque included, so the two overrides have to follow it.
  fill_fopen64_filefunc(&funcs);
  // Hands back the stream already open instead of opening the name again, so the file read is the
  // one that was checked.
  funcs.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
  funcs.opaque = file;
  // From here minizip owns the stream: it closes it on every failure and in unzClose.
  unzFile zip = unzOpen2_64(path.c_str(), &funcs);
  if (zip == nullptr) return nullptr;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  std::unique_ptr<ZipArchive> archive(new ZipArchive(zip));
  archive->count_ = info.number_entry;
  if (stat_known) archive->stat_ = st;
  return archive;
}

ZipArchive::~ZipArchive() { unzClose(static_cast<unzFile>(zip_)); }

bool ZipArchive::First() {
  // A new walk counts entries afresh, while inflated_ goes on adding up.
  entries_seen_ = 0;
  if (stopped()) return false;
  return unzGoToFirstFile(static_cast<unzFile>(zip_)) == UNZ_OK && Admit() && ReadCurrentInfo();
}

bool ZipArchive::Next() {
  // Only an entry that is there counts: the step past the last one is the walk's end,
  // not one more entry.
  if (stopped()) return false;
  return unzGoToNextFile(static_cast<unzFile>(zip_)) == UNZ_OK && Admit() && ReadCurrentInfo();
}

bool ZipArchive::Admit() {
  if (stopped()) return false;
  // With a budget of 2 the second entry gives 2 > 2 and passes; the third gives 3 > 2 and ends the
  // walk.
  if (++entries_seen_ > budget_.entries) {
    over_budget_ = true;
    return false;
  }
  return true;
}

bool ZipArchive::ReadCurrentInfo() {
  unz_file_info64 info{};
  std::vector<char> name(65536);
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(zip_), &info, name.data(),
                              static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  // A zip name length has 16 bits, so the longest, 65535, just fits beside the terminator.
  current_.name.assign(name.data(), std::min<std::size_t>(info.size_filename, name.size() - 1));
  current_.compressed_size = info.compressed_size;
  current_.uncompressed_size = info.uncompressed_size;
  current_.crc = static_cast<std::uint32_t>(info.crc);
  current_.method = static_cast<int>(info.compression_method);
  return true;
}

// The sink may have been given part of the data before a failure shows, so what it took counts
// only after kOk. It must not move the archive to another entry, since e refers to current_.
ZipArchive::Extract ZipArchive::ExtractCurrent(std::uint64_t limit, const Sink& sink) {
  const Entry& e = current_;
  const std::uint64_t allowed = std::min(limit, e.uncompressed_size);
  if (e.uncompressed_size > limit) return Extract::kTooBig;
  if (e.method != 0 && e.method != Z_DEFLATED) return Extract::kFailed;

  RawEntry raw(static_cast<unzFile>(zip_));
  if (!raw.ok()) return Extract::kFailed;
  std::vector<std::uint8_t> in(kChunk), out(kChunk);
  std::uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);

  auto deliver = [&](const std::uint8_t* data, std::size_t n) -> Extract {
    // With a limit of 100 and a header size of 80, allowed is 80: a chunk of 11 bytes after 70 is
    // refused before the sink sees it.
    if (total + n > allowed) return Extract::kTooBig;
    if (stopped()) return Extract::kStopped;
    if (inflated_ + n > budget_.inflated_bytes) {
      over_budget_ = true;
      return Extract::kOverBudget;
    }
    inflated_ += n;
    total += n;
    crc = crc32(crc, data, static_cast<uInt>(n));
    return sink(std::span(data, n)) ? Extract::kOk : Extract::kFailed;
  };

  if (e.method == 0) {
    for (;;) {
      const int n = raw.Read(in.data(), static_cast<unsigned>(in.size()));
      if (n < 0) return Extract::kFailed;
      if (n == 0) break;
      if (const Extract r = deliver(in.data(), static_cast<std::size_t>(n)); r != Extract::kOk) {
        return r;
      }
    }
  } else {
    Inflater inflater;
    if (!inflater.ok()) return Extract::kFailed;
    z_stream& z = inflater.z();
    bool ended = false;
    while (!ended) {
      const int n = raw.Read(in.data(), static_cast<unsigned>(in.size()));
      if (n < 0) return Extract::kFailed;
      if (n == 0) break;  // the raw data ran out before the stream ended
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      // One input chunk may inflate to several output chunks, so out is delivered and offered
      // again.
      while (z.avail_in > 0 && !ended) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Extract::kFailed;
        const std::size_t produced = out.size() - z.avail_out;
        if (produced > 0) {
          if (const Extract r = deliver(out.data(), produced); r != Extract::kOk) return r;
        }
        ended = rc == Z_STREAM_END;
        // Z_BUF_ERROR means that no progress was possible, not that the data is damaged; with
        // nothing produced, more input is fetched.
        if (rc == Z_BUF_ERROR && produced == 0) break;
      }
    }
    if (!ended) return Extract::kFailed;
  }
  if (total != e.uncompressed_size || static_cast<std::uint32_t>(crc) != e.crc) {
    return Extract::kFailed;
  }
  return Extract::kOk;
}

ZipArchive::Extract ZipArchive::ExtractToBuffer(std::uint64_t limit,
                                                std::unique_ptr<std::uint8_t[]>& buffer) {
  // Checked before the allocation, so that a header claiming a huge size gets no memory past the
  // limit.
  if (current_.uncompressed_size > limit) return Extract::kTooBig;
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow)
                                           std::uint8_t[current_.uncompressed_size + 1]);
  if (!data) return Extract::kNoMemory;
  std::uint64_t at = 0;
  const Extract r = ExtractCurrent(limit, [&](std::span<const std::uint8_t> chunk) {
    std::memcpy(data.get() + at, chunk.data(), chunk.size());
    at += chunk.size();
    return true;
  });
  if (r == Extract::kOk) buffer = std::move(data);
  return r;
}

ZipArchive::Extract ZipArchive::ExtractToFile(std::uint64_t limit, const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Extract::kFailed;
  const Extract r = ExtractCurrent(limit, [&](std::span<const std::uint8_t> chunk) {
    std::size_t done = 0;
    // write may take only part of a chunk, so the rest is offered again from done.
    while (done < chunk.size()) {
      const ssize_t n = write(fd.get(), chunk.data() + done, chunk.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  fd.reset();
  if (r != Extract::kOk) unlink(path.c_str());
  return r;
}

}  // namespace qv
