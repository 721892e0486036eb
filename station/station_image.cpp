#include "station/station_image.h"

#include "image/image_host.h"
#include "image/image_parser.h"
#include "image/image_store.h"
#include "image/version_records.h"
#include "log/log_writer.h"
#include "platform/messages.h"
#include "res/string_table.h"

namespace qv {
namespace {

// What a loading image says to its session, kept for the check's verdict.
class CheckHost final : public ImageHost {
 public:
  void PostToMain(UINT msg, WPARAM, LPARAM lparam) override {
    if (msg == WM_USER_BTN_CTRL && lparam > 0 && string_ == 0) string_ = static_cast<int>(lparam);
  }
  void Disconnect(int n) override {
    if (n > 0 && string_ == 0) string_ = n;
  }
  void ShowMessageBox(const std::string& text, const std::string&, BoxIcon) override {
    if (words_.empty()) words_ = text;
  }
  bool SingleHandsetFound() const override { return true; }
  bool DevelopmentMode() const override { return false; }
  void RefuseImage(const std::string& words) override {
    if (words_.empty()) words_ = words;
  }

  std::string Verdict() const {
    if (!words_.empty()) return words_;
    if (string_ != 0) return std::string(LoadString(string_));
    return "the file is not an image the handset takes";
  }

 private:
  int string_ = 0;
  std::string words_;
};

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
  if (store.load_image() != 1) return host.Verdict();
  if (share != nullptr) {
    share->Pin({path, store.image().data, store.image().length, store.image().from_archive});
  }
  if (kept != nullptr) *kept = store.image().data;
  if (mmi != nullptr) *mmi = parser.texts().mmi;
  return {};
}

}  // namespace qv
