// Turning the chosen file into the session's image: OPEN prepares the modem
// procedure's image (extracting the "QV_" entry of an archive), START loads the
// session's image ("SOCQV_" entry or plain file) into memory and has it parsed.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image/image_buffer.h"
#include "image/image_host.h"
#include "image/image_parser.h"
#include "image/image_share.h"
#include "image/load_failure.h"
#include "image/zip_archive.h"
#include "log/log_book.h"
#include "log/log_writer.h"

namespace qv {

// The image the modem procedure sends, prepared at OPEN.
struct ModemImage {
  std::string modem_image_path;
  bool modem_image_ready = false;
};

// Why the image file `path` cannot be opened, in the user's words; `error` is the
// open's errno (EINVAL: not a regular file).
std::string ImageOpenFailureWords(const std::string& path, int error);

class ImageStore {
 public:
  ImageStore(ImageHost& host, const LogWriter& log, ImageParser& parser);
  ~ImageStore() { parser_.KeepFailuresIn(nullptr); }
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // 1 when the file was accepted, 0 when refused (a reason was posted).
  int open_image();
  // 1 when the image is in memory and parsed, 0 when the upgrade cannot go on.
  int load_image();
  // START's load, with why it failed.
  struct LoadResult {
    bool loaded = false;
    LoadFailure failure;  // when not loaded
  };
  LoadResult Load();
  // Why the last open or load failed, as far as it has gone.
  const LoadFailure& failure() const { return failure_; }
  bool read_image_file();
  // OPEN for the modem procedure: stores the path, runs open_image, and gives the path
  // of the modem image it prepared; nothing when the file was refused.
  std::optional<std::string> OpenModemImage(const std::string& path);

  // The session's image (its path is the file chosen) and the modem image.
  image_buffer_s& image() { return image_; }
  const image_buffer_s& image() const { return image_; }
  ModemImage& modem_image() { return modem_image_; }

  // At every session end: the image is released (its path stays), no area is chosen
  // and no modem image is ready.
  void Reset();

  // Where the sessions of one process share the bytes of the images they load; none
  // (the default): this store reads its own copy.
  void SetShare(ImageShare* share) { share_ = share; }
  // Set from any thread when the program is ending: an archive being read is left at
  // the next entry or the next chunk inflated.
  void SetStop(const std::atomic<bool>* stop) { stop_ = stop; }

  // For tests: the local time of extraction folders and the temporary folder.
  void SetTimeSource(std::function<LocalTime()> now) { now_ = std::move(now); }
  void SetTempFolder(std::string folder) { temp_folder_ = std::move(folder); }
  const std::string& temp_folder() const { return temp_folder_; }

 private:
  int OpenPlainImage();
  int RefuseTooBig();
  // A run's pinned image instead of the file: false when its bytes fail the checks.
  bool LoadPinned(const ImageShare::Pinned& pinned);
  // The folder exists as a private folder of this user; otherwise a red line naming it.
  bool UsablePrivateFolder(const std::string& folder);
  // The end of an OPEN whose extraction folder cannot be trusted: as an extraction
  // that failed.
  int RefuseExtractionFolder(std::uint64_t entries);
  // The archive just read ran into its budget or a stop: 0 after the session was told
  // why; -1 when neither happened.
  int ArchiveCut(const ZipArchive& zip);
  // A box with the buttons, kept as why the open or load failed.
  void PostString(int n, LoadFailure::Cause why = LoadFailure::Cause::kImage);
  // The session ends with string n: the image cannot be used.
  void EndWith(int n);
  void ReleaseArchiveEntry();
  // The plain file's bytes into the image, through the share.
  bool ReadThroughShare(const struct stat& st);
  // The plain file as it was when read_image_file opened it.
  FileIdentity opened_as_;
  // The open plain file is no longer as it was opened: the words are logged and given
  // to the session. True then.
  bool RefuseIfChanged();
  // The current entry's bytes, through the share when there is one.
  ZipArchive::Extract ExtractEntry(ZipArchive& zip, ImageBytes& bytes);

  ImageHost& host_;
  const LogWriter& log_;
  ImageParser& parser_;
  LoadFailure failure_;
  image_buffer_s image_;
  ModemImage modem_image_;
  std::function<LocalTime()> now_;
  std::string temp_folder_;
  ImageShare* share_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace qv
