// A session worker nobody watches, on a virtual clock: for fuzzing and benchmarks.
#pragma once

#include <atomic>

#include "log/log_book.h"
#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "serial/memory_serial_backend.h"
#include "session/upgrade_worker.h"

namespace qv::sim {

// A front end that shows nothing and answers yes; it only notes a completed upgrade.
class NullFrontEnd final : public FrontEnd {
 public:
  void PostToMain(UINT msg, WPARAM, LPARAM) override {
    if (msg == WM_USER_END) ended = true;
  }
  LRESULT SendToMain(UINT, WPARAM, LPARAM) override { return 1; }
  std::optional<PortSetupChoice> RunPortSetupDialog() override { return std::nullopt; }
  void ShowMessageBox(const std::string&, const std::string&, BoxIcon) override {}
  void ShowDetachedMessageBox(const std::string&, const std::string&) override {}
  void SetLogWindowVisible(bool) override {}
  std::atomic<bool> ended{false};
};

struct HeadlessWorker {
  HeadlessWorker() : loop(clock), worker(loop, WorkerServices{.front_end = front, .serial = serial, .log_book = book, .registry = &registry}) {}
  VirtualClock clock;
  MessageLoop loop;
  NullFrontEnd front;
  MemorySerialBackend serial;
  LogBook book{[] { return LocalTime{2026, 1, 1, 0, 0, 0, 0}; }};
  MemoryRegistry registry;
  CUpgradeWorker worker;
};

}  // namespace qv::sim
