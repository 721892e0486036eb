// A worker on a virtual clock with nobody listening, for the fuzz targets; its log is
// forgotten as it goes, so that long runs do not grow.
#pragma once

#include "sim/headless_worker.h"

namespace qv::fuzz {

struct Worker : sim::HeadlessWorker {
  Worker() { book.Subscribe(forget); }
  struct Forget final : LogObserver {
    void OnLogLine(const LogLine&) override {}
  } forget;
};

}  // namespace qv::fuzz
