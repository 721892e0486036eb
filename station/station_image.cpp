#include "station/station_image.h"

#include "image/image_host.h"
#include "image/image_parser.h"
#include "image/image_store.h"
#include "image/version_records.h"
#include "log/log_writer.h"
#include "res/string_table.h"

namespace qv {
namespace {

// A loading image's session: nothing is shown; a box's words (the extraction folder that
// cannot be trusted) are kept, as they say why before anything else does.
class CheckHost final : public ImageHost {
 public:
  void PostToMain(UINT, WPARAM, LPARAM) override {}
  void Disconnect(const EndCause&) override {}
  void ShowMessageBox(const std::string& text, const std::string&, BoxIcon) override {
    if (box_words.empty()) box_words = text;
  }
  bool SingleHandsetFound() const override { return true; }
  bool DevelopmentMode() const override { return false; }

  std::string box_words;
};

// Why the image cannot be used, in words.
std::string Verdict(const CheckHost& host, const LoadFailure& failure) {
  if (!host.box_words.empty()) return host.box_words;
  if (!failure.words.empty()) return failure.words;
  if (failure.first_string != 0) return std::string(LoadString(failure.first_string));
  return "the file is not an image the handset takes";
}

}  // namespace

std::string StationImageProblem(const std::string& path, ImageShare* share, ImageBytes* kept,
                                std::string* mmi) {
  CheckHost host;
  const NoLog log;
  VersionRecords records;
  ImageParser parser(host, log, records);
  ImageStore store(host, log, parser);
  store.SetShare(share);
  store.image().path = path;
  const ImageStore::LoadResult loaded = store.Load();
  if (!loaded.loaded) return Verdict(host, loaded.failure);
  if (share != nullptr) {
    share->Pin({path, store.image().data, store.image().length, store.image().from_archive});
  }
  if (kept != nullptr) *kept = store.image().data;
  if (mmi != nullptr) *mmi = parser.texts().mmi;
  return {};
}

}  // namespace qv
