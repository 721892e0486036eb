// A worker on a virtual clock with a recording front end and in-memory ports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/adapter_lock.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "serial/memory_serial_backend.h"
#include "platform/messages.h"
#include "session/upgrade_worker.h"
#include "support/image_builder.h"
#include "support/recording_front_end.h"

namespace qv::test {

class WorkerFixture : public ::testing::Test {
 public:
  WorkerFixture()
      : loop_(clock_),
        book_([] { return LocalTime{2026, 12, 16, 9, 0, 0, 0}; }),
        worker_(loop_, WorkerServices{.front_end = front_,
                                      .serial = backend_,
                                      .log_book = book_,
                                      .registry = &registry_,
                                      .profile = &profile_,
                                      .adapter_locks = &locks_}) {}

  // The log's texts without time stamp and prefix, from line `from` on.
  std::vector<std::string> Logs(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto lines = book_.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      const std::string& t = lines[i].text;
      const std::size_t end = t.find(']');
      std::string text = t.substr(end + 1);
      if (text.starts_with("T: ") || text.starts_with("R: ")) {
        text = text.substr(3);
      } else if (text.starts_with(" ")) {
        text = text.substr(1);
      }
      out.push_back(text);
    }
    return out;
  }
  // Whether a line with this text was logged, from line `from` on.
  bool Logged(const std::string& text, std::size_t from = 0) const {
    for (const auto& line : Logs(from)) {
      if (line == text || line == text + "\n") return true;
    }
    return false;
  }
  // The string numbers of the WM_USER_BTN_CTRL messages, in order.
  std::vector<LPARAM> ButtonStrings() const {
    std::vector<LPARAM> out;
    for (const auto& m : front_.messages(WM_USER_BTN_CTRL)) out.push_back(m.lparam);
    return out;
  }

  VirtualClock clock_;
  MessageLoop loop_;
  RecordingFrontEnd front_;
  MemorySerialBackend backend_;
  LogBook book_;
  MemoryRegistry registry_;
  // Where the worker's sessions lock their adapters against other upgraders.
  TempDir lock_dir_;
  FileAdapterLocks locks_{lock_dir_.path()};
  // Where the worker saves the port a handset answered at.
  Profile profile_{lock_dir_.path() + "/profile.ini"};
  CUpgradeWorker worker_;
};

}  // namespace qv::test
