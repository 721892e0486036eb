// A worker on a virtual clock with nobody listening, for the fuzz targets.
#pragma once

#include "log/log_book.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "serial/memory_serial_backend.h"
#include "session/front_end.h"
#include "session/upgrade_worker.h"

namespace qv::fuzz {

class NullFrontEnd final : public FrontEnd {
 public:
  void PostToMain(UINT, WPARAM, LPARAM) override {}
  LRESULT SendToMain(UINT, WPARAM, LPARAM) override { return 1; }
  std::optional<PortSetupChoice> RunPortSetupDialog() override { return std::nullopt; }
  void ShowMessageBox(const std::string&, const std::string&, BoxIcon) override {}
  void ShowDetachedMessageBox(const std::string&, const std::string&) override {}
  void SetLogWindowVisible(bool) override {}
};

struct Worker {
  Worker() : loop(clock), worker(loop, WorkerServices{front, serial, book, &registry}) {
    book.Subscribe(sink);
  }
  // Keeps the log book from growing without end.
  struct Forget final : LogObserver {
    void OnLogLine(const LogLine&) override {}
  } sink;
  VirtualClock clock;
  MessageLoop loop;
  NullFrontEnd front;
  MemorySerialBackend serial;
  LogBook book{[] { return LocalTime{2026, 1, 1, 0, 0, 0, 0}; }};
  MemoryRegistry registry;
  CUpgradeWorker worker;
};

}  // namespace qv::fuzz
