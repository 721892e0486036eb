// A whole session on the virtual clock: the worker, in-memory ports with simulated
// handsets behind them, a registry that lists them, and an image on disk.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/registry_file.h"
#include "platform/messages.h"
#include "sim/memory_handset.h"
#include "support/image_builder.h"
#include "support/worker_fixture.h"

namespace qv::test {

class SessionFixture : public WorkerFixture {
 public:
  SessionFixture() { UseImage(); }

  // A handset on an FTDI cable at `port`.
  sim::MemoryHandset& AddHandset(const std::string& port, sim::HandsetConfig config = {});
  // The image START uses: a plain file with these texts.
  void UseImage(const ImageTexts& texts = {}, std::size_t size = 300000);

  void PostToWorker(UINT msg, LPARAM lparam) { PostMessage(worker_.hwnd(), msg, 0, lparam); }
  // Runs the clock until the session has ended (the buttons came back, or a device
  // check reported) or nothing is left to happen.
  void RunToEnd();
  // The string of the WM_USER_BTN_CTRL that gave the buttons back at the end; -1
  // when there was none.
  LPARAM EndString() const;
  bool Succeeded() const { return !front_.messages(WM_USER_END).empty(); }
  // The worker is idle: port closed, none of its timers armed, image released.
  void ExpectIdle();

  std::string registry_text_ = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
  std::string devices_text_;
  TempDir dir_;
  Bytes image_;
  std::vector<std::unique_ptr<sim::MemoryHandset>> handsets_;
};

}  // namespace qv::test
