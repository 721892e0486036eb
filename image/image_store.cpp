#include "image/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "image/extraction_folder.h"
#include "platform/messages.h"
#include "platform/regular_file.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {
namespace {

// An image archive holds a handful of entries and one or two images: reading more is
// not reading an image archive.
constexpr ZipArchive::Budget kArchiveBudget{256, 3 * kMaxImageSize};

}  // namespace
namespace {

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

bool IsEmptyEntry(const ZipArchive::Entry& e) {
  return e.compressed_size == 0 && e.uncompressed_size == 0;
}

// The file behind `fd` is still the one `before` describes.
bool Unchanged(const UniqueFd& fd, const struct stat& before) {
  struct stat now {};
  return fstat(fd.get(), &now) == 0 && FileIdentity::Of(now) == FileIdentity::Of(before);
}

}  // namespace

std::string ImageOpenFailureWords(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return "The image file does not exist: " + path;
    case EACCES:
    case EPERM:
      return "No permission to read the image file: " + path;
    case EINVAL:
      return "The image is not a file: " + path;
    default:
      return "The image file cannot be read: " + path + " (" + std::strerror(error) + ")";
  }
}

ImageStore::ImageStore(ImageHost& host, const LogWriter& log, ImageParser& parser)
    : host_(host),
      log_(log),
      parser_(parser),
      now_(CurrentLocalTime),
      temp_folder_(ExtractionBase()) {
  // What the parser refuses belongs to the load under way.
  parser_.KeepFailuresIn(&failure_);
}

void ImageStore::Reset() {
  if (image_.file) {
    image_.file.reset();
    if (!image_.from_archive) image_.data.reset();
  }
  ReleaseArchiveEntry();
  image_.with_bootloader = 0;
  image_.send_offset = 0;
  image_.send_length = 0;
  modem_image_.modem_image_ready = false;
}

int ImageStore::RefuseTooBig() {
  log_.WriteLog("IDS_FILE_SIZE_BIG occur\n", LOG_NOTE, kRed);
  PostString(IDS_FILE_SIZE_BIG);
  return 0;
}

std::optional<std::string> ImageStore::OpenModemImage(const std::string& path) {
  image_.path = path;
  if (open_image() == 0) return std::nullopt;
  const ModemImage& m = modem_image_;
  if (!m.modem_image_ready || m.modem_image_path.empty()) return std::nullopt;
  return m.modem_image_path;
}

void ImageStore::PostString(int n, LoadFailure::Cause why) {
  host_.PostToMain(WM_USER_BTN_CTRL, BTN_ENABLE, n);
  failure_.Shown(n, why);
}

void ImageStore::EndWith(int n) {
  failure_.Shown(n);
  host_.Disconnect(EndCause::Box(EndResult::kRefused, n));
}

ImageStore::LoadResult ImageStore::Load() {
  LoadResult result;
  result.loaded = load_image() == 1;
  if (!result.loaded) result.failure = failure_;
  return result;
}

void ImageStore::ReleaseArchiveEntry() {
  image_buffer_s& image = image_;
  if (!image.from_archive) return;
  image.data.reset();
  image.from_archive = false;
  image.length = 0;
}

int ImageStore::open_image() {
  failure_ = {};
  ReleaseArchiveEntry();
  log_.WriteLog("Open Btn press\n", LOG_NOTE, kRed);

  // A FIFO or a device is no image: reading it could block or never end.
  if (IsSpecialFile(image_.path)) {
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n", LOG_NOTE, kRed);
    PostString(IDS_FILE_OPEN_FAIL);
    return 0;
  }

  auto zip = ZipArchive::Open(image_.path);
  if (!zip) return OpenPlainImage();
  zip->Limit(kArchiveBudget, stop_);

  ModemImage& modem = modem_image_;
  const std::uint64_t count = zip->EntryCount();
  bool only_entry_failed = false;
  for (bool more = zip->First(); more; more = zip->Next()) {
    const ZipArchive::Entry& e = zip->current();
    if (IsEmptyEntry(e)) continue;
    if (e.uncompressed_size > kMaxImageSize) return RefuseTooBig();
    if (!StartsWith(e.name, "QV_")) continue;
    if (host_.SingleHandsetFound() && count == 1) {
      log_.WriteLog("WM_USER_BTN_CTRLoccur\n", LOG_NOTE, kRed);
      PostString(IDS_INCOMPATIBLE_BINARY);
      return 0;
    }

    // The root must be a private folder of ours each time it is used, before anything
    // is removed or written there: in a shared temporary folder another user could
    // have put a link or a folder of theirs in its place, and the modem procedure later
    // flashes what lands there. Other upgraders of the user share it, so this process
    // empties only its own folder below it, and at most one extraction of its own
    // survives; what ended processes left is cleared away.
    const std::string root = ExtractionRoot(temp_folder_);
    if (!UsablePrivateFolder(root)) return RefuseExtractionFolder(count);
    RemoveFoldersOfEndedProcesses(root);
    const std::string own = OwnExtractionFolder(root);
    if (!UsablePrivateFolder(own)) return RefuseExtractionFolder(count);
    if (!HoldOwnExtractionFolder(own)) {
      log_.WriteLog(StrPrintf("cannot mark %s as in use (%s)\n", own.c_str(), std::strerror(errno)),
                    LOG_NOTE, kRed);
      return RefuseExtractionFolder(count);
    }
    RemoveAtExit(own);
    EmptyOwnExtractionFolder(own);
    const std::string stamp = StampFolder(own, now_());
    delete_folder(stamp);
    if (!UsablePrivateFolder(stamp)) return RefuseExtractionFolder(count);

    // An entry name that would lead outside the folder is never written: it counts as
    // an entry that cannot be extracted.
    const auto target = EntryPathInside(stamp, e.name);
    modem.modem_image_path = target.value_or(stamp + e.name);
    const ZipArchive::Extract result =
        target ? zip->ExtractToFile(kMaxImageSize, *target) : ZipArchive::Extract::kFailed;
    if (result == ZipArchive::Extract::kOk) {
      modem.modem_image_ready = true;
      continue;
    }
    if (result == ZipArchive::Extract::kTooBig) {  // inflated past what its header said
      modem.modem_image_ready = false;
      return RefuseTooBig();
    }
    if (const int cut = ArchiveCut(*zip); cut >= 0) {
      modem.modem_image_ready = false;
      return cut;
    }
    if (!target) {
      log_.WriteLog(StrPrintf("unsafe entry name refused: %s\n", e.name.c_str()), LOG_NOTE, kRed);
    }
    modem.modem_image_ready = false;
    EndWith(IDS_WRONG_IMAGE_99);
    if (count == 1) only_entry_failed = true;
  }
  if (const int cut = ArchiveCut(*zip); cut >= 0) {
    modem.modem_image_ready = false;
    return cut;
  }
  return only_entry_failed ? 0 : 1;
}

int ImageStore::ArchiveCut(const ZipArchive& zip) {
  if (zip.stopped()) {
    log_.WriteLog("the archive was left unread: the program is ending\n", LOG_NOTE, kRed);
    failure_.cause = LoadFailure::Cause::kStopped;
    return 0;
  }
  if (!zip.over_budget()) return -1;
  const std::string words = StrPrintf(
      "%s is not an image archive: it holds more than %llu entries or unpacks to more than "
      "%llu MiB.",
      image_.path.c_str(), static_cast<unsigned long long>(kArchiveBudget.entries),
      static_cast<unsigned long long>(kArchiveBudget.inflated_bytes >> 20));
  log_.WriteLog(words + "\n", LOG_NOTE, kRed);
  failure_.words = words;
  PostString(IDS_INCOMPATIBLE_BINARY);
  return 0;
}

bool ImageStore::UsablePrivateFolder(const std::string& folder) {
  const std::string why = EnsurePrivateFolder(folder);
  if (why.empty()) return true;
  std::string shown = folder;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  const std::string words = StrPrintf(
      "The folder %s, where the image is unpacked, %s: nothing is extracted there. Remove it "
      "and open the file again.",
      shown.c_str(), why.c_str());
  log_.WriteLog(words + "\n", LOG_NOTE, kRed);
  // The box that follows says only that the image cannot be used: the reason is said
  // where the user looks, before it.
  host_.ShowMessageBox(words, "Marlune QV Upgrader", BoxIcon::kError);
  return false;
}

int ImageStore::RefuseExtractionFolder(std::uint64_t entries) {
  modem_image_.modem_image_ready = false;
  EndWith(IDS_WRONG_IMAGE_99);
  return entries == 1 ? 0 : 1;
}

int ImageStore::OpenPlainImage() {
  const std::string& path = image_.path;
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!StartsWith(name, "QV_")) return 1;

  ModemImage& modem = modem_image_;
  modem.modem_image_ready = true;
  modem.modem_image_path = path;
  log_.WriteLog(StrPrintf("old binary path = %s", modem.modem_image_path.c_str()), LOG_NOTE,
                kBlack);
  if (host_.SingleHandsetFound()) {
    log_.WriteLog("WM_USER_BTN_CTRLoccur\n", LOG_NOTE, kRed);
    PostString(IDS_INCOMPATIBLE_BINARY);
    return 0;
  }
  return 1;
}

int ImageStore::load_image() {
  failure_ = {};
  image_buffer_s& image = image_;
  ReleaseArchiveEntry();
  log_.WriteLog("Open Btn press\n", LOG_NOTE, kRed);
  image.from_archive = false;

  auto refuse = [&] {
    log_.WriteLog("WM_USER_BTN_CTRLoccur\n", LOG_NOTE, kRed);
    PostString(IDS_INCOMPATIBLE_BINARY);
    return 0;
  };

  if (share_ != nullptr) {
    if (std::optional<ImageShare::Pinned> pinned = share_->PinnedFor(image.path)) {
      return LoadPinned(*pinned) ? 1 : refuse();
    }
  }

  if (auto zip = ZipArchive::Open(image.path)) {
    zip->Limit(kArchiveBudget, stop_);
    ImageBytes entry;
    std::uint64_t entry_size = 0;
    for (bool more = zip->First(); more; more = zip->Next()) {
      const ZipArchive::Entry& e = zip->current();
      if (IsEmptyEntry(e)) continue;
      if (e.uncompressed_size > kMaxImageSize) return RefuseTooBig();
      if (StartsWith(e.name, "QV_")) continue;
      if (!StartsWith(e.name, "SOCQV_")) {
        log_.WriteLog("바이너리 이름이 QV_ or SOCQV_가 아님\n", LOG_NOTE, kRed);
        PostString(IDS_WRONG_IMAGE_101);
        return 0;
      }
      entry.reset();
      ImageBytes buffer;
      const ZipArchive::Extract result = ExtractEntry(*zip, buffer);
      if (result == ZipArchive::Extract::kOk) {
        entry = std::move(buffer);
        entry_size = e.uncompressed_size;
        image.from_archive = true;
        continue;
      }
      if (result == ZipArchive::Extract::kNoMemory) continue;  // no room for it: skipped
      if (result == ZipArchive::Extract::kTooBig) {  // inflated past what its header said
        image.from_archive = false;
        return RefuseTooBig();
      }
      image.from_archive = false;
      if (const int cut = ArchiveCut(*zip); cut >= 0) return cut;
      EndWith(IDS_WRONG_IMAGE_99);
      return 0;
    }
    if (const int cut = ArchiveCut(*zip); cut >= 0) {
      image.from_archive = false;
      return cut;
    }
    zip.reset();

    if (!entry || !parser_.check_zipped_bsp_version({entry.get(), entry_size})) {
      image.from_archive = false;
      return refuse();
    }
    image.file.reset();
    image.data = std::move(entry);
    image.length = image.send_length = entry_size;
    image.send_offset = 0;
  } else if (!read_image_file()) {
    return refuse();
  }

  // Through a share, the plain file's bytes were read with the file.
  const bool in_memory = image.from_archive || share_ != nullptr;
  const bool parsed = in_memory ? parser_.ParseLoaded(image) : parser_.parse_image(image);
  // A plain image declares no length of its own: bytes read while the file was being
  // written (a copy over it, a truncation) would pass every check and be sent as a
  // whole image. Whatever was read, the file must be as it was when it was opened. (A
  // read cut short has posted its 133 already.)
  if (!image.from_archive && RefuseIfChanged()) {
    if (parsed) PostString(IDS_FILE_OPEN_FAIL);
    image.file.reset();
    image.data.reset();
    return refuse();
  }
  if (!parsed) {
    image.file.reset();
    if (!image.from_archive) image.data.reset();
    return refuse();
  }
  update_segment_count(image);
  return 1;
}

bool ImageStore::LoadPinned(const ImageShare::Pinned& pinned) {
  image_buffer_s& image = image_;
  log_.WriteLog("image: the bytes loaded at the start of the run (the file is not read again)\n",
                LOG_NOTE, kBlack);
  image.file.reset();
  image.from_archive = pinned.from_archive;
  image.data = pinned.bytes;
  image.length = image.send_length = pinned.length;
  image.send_offset = 0;
  // The checks the run's start passed, made again on the same bytes: they fill this
  // session's version records.
  const bool checked =
      (!image.from_archive || parser_.check_zipped_bsp_version({image.data.get(), image.length})) &&
      parser_.ParseLoaded(image);
  if (!checked) {
    image.from_archive = false;
    image.data.reset();
    return false;
  }
  update_segment_count(image);
  return true;
}

bool ImageStore::read_image_file() {
  image_buffer_s& image = image_;
  if (image.file) {
    image.file.reset();
    if (!image.from_archive) image.data.reset();
  }
  // Only a regular file is read; a FIFO or a device is refused without waiting on it.
  UniqueFd fd = OpenRegularFile(image.path);
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) {
    failure_.words = ImageOpenFailureWords(image.path, errno);
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n", LOG_NOTE, kRed);
    PostString(IDS_FILE_OPEN_FAIL);
    return false;
  }
  image.file = std::move(fd);
  opened_as_ = FileIdentity::Of(st);
  image.length = image.send_length = static_cast<std::uint64_t>(st.st_size);
  if (image.length > kMaxImageSize) {
    image.file.reset();
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_SIZE_BIG occur\n", LOG_NOTE, kRed);
    PostString(IDS_FILE_SIZE_BIG);
    return false;
  }
  if (share_ != nullptr) return ReadThroughShare(st);
  image.data.reset(new (std::nothrow) std::uint8_t[image.length + 1]);
  image.send_offset = 0;
  if (!image.data) {
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_MEM_ALLOC_FAIL occur\n", LOG_NOTE, kRed);
    PostString(IDS_MEM_ALLOC_FAIL, LoadFailure::Cause::kMemory);
    return false;
  }
  return true;
}

bool ImageStore::RefuseIfChanged() {
  if (!image_.file) return false;
  struct stat now {};
  if (fstat(image_.file.get(), &now) == 0 && FileIdentity::Of(now) == opened_as_) return false;
  const std::string words =
      "The image file changed while it was read (it was being written or replaced): wait "
      "until it is complete, then start again.";
  log_.WriteLog(words + "\n", LOG_NOTE, kRed);
  failure_.words = words;
  return true;
}

// Under the share's lock, so that a session loading the same file meanwhile waits and
// takes these bytes; what went wrong is told only once the lock is released.
bool ImageStore::ReadThroughShare(const struct stat& st) {
  image_buffer_s& image = image_;
  image.send_offset = 0;
  bool allocated = true, read = true;
  ImageKey key;
  key.file = FileIdentity::Of(st);
  {
    ImageShare::Load load(*share_, std::move(key));
    image.data = load.held();
    if (!image.data) {
      image.data.reset(new (std::nothrow) std::uint8_t[image.length + 1]);
      allocated = static_cast<bool>(image.data);
      read = allocated && ReadPlainBytes(image);
      // Bytes of a file that changed while it was read go to no other session (and
      // this one refuses them, below).
      if (read && Unchanged(image.file, st)) load.Keep(image.data);
    }
  }
  if (!allocated) {
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_MEM_ALLOC_FAIL occur\n", LOG_NOTE, kRed);
    PostString(IDS_MEM_ALLOC_FAIL, LoadFailure::Cause::kMemory);
    return false;
  }
  if (!read) {
    RefuseIfChanged();
    // Never go on with a partly filled image.
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n", LOG_NOTE, kRed);
    PostString(IDS_FILE_OPEN_FAIL);
    image.file.reset();
    image.data.reset();
    return false;
  }
  return true;
}

ZipArchive::Extract ImageStore::ExtractEntry(ZipArchive& zip, ImageBytes& bytes) {
  std::optional<ImageShare::Load> load;
  if (share_ != nullptr && zip.file_stat()) {
    const ZipArchive::Entry& e = zip.current();
    load.emplace(*share_, ImageKey{FileIdentity::Of(*zip.file_stat()), e.name, e.compressed_size,
                                   e.uncompressed_size, e.crc});
    if (load->held()) {
      bytes = load->held();
      return ZipArchive::Extract::kOk;
    }
  }
  std::unique_ptr<std::uint8_t[]> buffer;
  const ZipArchive::Extract result = zip.ExtractToBuffer(kMaxImageSize, buffer);
  if (result != ZipArchive::Extract::kOk) return result;
  bytes = std::move(buffer);
  if (load) load->Keep(bytes);
  return result;
}

}  // namespace qv
