// The session tests' fixture: whole sessions on the virtual clock against the
// in-process simulated handset, and what the handset heard.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "protocol/packet.h"
#include "res/string_table.h"
#include "session/timers.h"
#include "support/session_fixture.h"

namespace qv {
namespace sim {
inline void PrintTo(const Command& c, std::ostream* out) {
  *out << "{" << c.at_ms << " ms, " << c.baud << ", \"" << c.line << "\"}";
}
}  // namespace sim
namespace test {

using sim::CablePull;
using sim::Command;
using sim::HandsetConfig;

class SessionTest : public test::SessionFixture {
 public:
  void Upgrade(LPARAM options = 0) {
    PostToWorker(WM_USER_START_UPGRADE, options);
    RunToEnd();
  }
  void DeviceCheck() {
    PostToWorker(WM_USER_START_DEVICE_CHECK, 0);
    RunToEnd();
  }
  // A port chosen by hand, as the port setup dialog does.
  void ChoosePort(const std::string& port, const std::string& baud) {
    front_.QueuePortSetup(PortSetupChoice{port, baud});
    PostToWorker(WM_USER_PORT_SETUP, 0);
    loop_.RunUntilIdle();
  }
  const sim::Report& Report(std::size_t i = 0) { return handsets_[i]->model().report(); }
  std::vector<LPARAM> Boxes() const {
    std::vector<LPARAM> out;
    for (const auto& m : front_.messages(WM_USER_BTN_CTRL)) {
      if (m.wparam == BTN_ENABLE && m.lparam != 0) out.push_back(m.lparam);
    }
    return out;
  }
  // The time the handset heard `command` for the n-th time (0-based).
  std::int64_t HeardAt(const std::string& command, int n = 0) {
    for (const auto& c : Report().commands) {
      if (c.line == command && n-- == 0) return c.at_ms;
    }
    return -1;
  }
  int Heard(const std::string& command) {
    int count = 0;
    for (const auto& c : Report().commands) count += c.line == command;
    return count;
  }
  // What the handset heard from the first `from` on, timed from that moment.
  std::vector<sim::Command> HeardFrom(const std::string& from, std::size_t handset = 0) {
    const auto& all = Report(handset).commands;
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.line == from; });
    std::vector<sim::Command> out(it, all.end());
    for (auto& c : out) c.at_ms -= it->at_ms;
    return out;
  }
  std::vector<LPARAM> Statuses() const {
    std::vector<LPARAM> out;
    for (const auto& m : front_.messages(WM_USER_STATIC_LOG_CTRL)) out.push_back(m.lparam);
    return out;
  }
};

// A fresh session inside a test, for tables of whole sessions.
struct FreshSession : SessionTest {
  void TestBody() override {}
};

}  // namespace test
}  // namespace qv
