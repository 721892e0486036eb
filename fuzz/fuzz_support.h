// What the fuzz targets stand on: a session for the image components that answers
// nothing and keeps nothing, and, for the targets that need a whole session, a
// worker on a virtual clock with nobody listening.
#pragma once

#include "image/image_host.h"
#include "sim/headless_worker.h"

namespace qv::fuzz {

// The image components' session: no main window, no handset found, no development
// mode (as a worker that has just started).
class NullImageHost final : public ImageHost {
 public:
  void PostToMain(UINT, WPARAM, LPARAM) override {}
  void Disconnect(const EndCause&) override {}
  void ShowMessageBox(const std::string&, const std::string&, BoxIcon) override {}
  bool SingleHandsetFound() const override { return false; }
  bool DevelopmentMode() const override { return false; }
};

// Its log is forgotten as it goes, so that long runs do not grow.
struct Worker : sim::HeadlessWorker {
  Worker() { book.Subscribe(forget); }
  struct Forget final : LogObserver {
    void OnLogLine(const LogLine&) override {}
  } forget;
};

}  // namespace qv::fuzz
