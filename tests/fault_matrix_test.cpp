// The regular upgrade against the simulated handset under every injected fault, alone
// and in pairs. Each session must end as the faults decide, leave the worker idle, and
// report success exactly when the handset's flash holds the area that was sent. A
// second session on the same worker, with a clean handset, must then succeed whatever
// the first one ended with: nothing of a session may reach the next.
#include <gtest/gtest.h>

#include <cstdio>

#include "res/string_table.h"
#include "support/session_fixture.h"

namespace qv {
namespace {

using sim::CablePull;
using sim::HandsetConfig;

// A fault, the stage of the session where it acts, and what it leads to on its own:
// kSuccess when the upgrade recovers, otherwise the string the session ends with.
constexpr LPARAM kSuccess = -2;

struct Fault {
  const char* name;
  int stage;  // when it acts: search 0…, download entry 10…, setup 20…, transfer 30…, finish 40
  LPARAM end;
  void (*apply)(HandsetConfig&);
};

const Fault kFaults[] = {
    {"silence", 0, 0, [](HandsetConfig& c) { c.faults.silent = true; }},
    {"ERROR to the probe", 1, kSuccess, [](HandsetConfig& c) { c.faults.error_to_probe = true; }},
    {"emergency mode", 2, kSuccess, [](HandsetConfig& c) { c.faults.emergency = true; }},
    // The storm resets the boot loader at its "AT+UPAPP" before it could stay silent.
    {"no +UPAPP", 11, IDS_UPGRADE_FAILED_REBOOT,
     [](HandsetConfig& c) { c.faults.no_upapp = true; }},
    {"USB reset storm", 10, IDS_CONNECTION_FAILED,
     [](HandsetConfig& c) {
       c.faults.usb_resets = 3;
       c.reset_ms = 0;
     }},
    {"ERROR to AT+UPGRADE once", 12, kSuccess,
     [](HandsetConfig& c) { c.faults.error_to_upgrade_once = true; }},
    {"wrong mode echo", 21, 0, [](HandsetConfig& c) { c.faults.wrong_mode_echo = true; }},
    {"DSR drop at the setup", 20, 0,
     [](HandsetConfig& c) { c.faults.cable_pull = CablePull::kAtSetup; }},
    {"RC_SEG_ERROR once", 31, kSuccess, [](HandsetConfig& c) { c.faults.seg_error_segment = 1; }},
    {"RC_SEG_ERROR for good", 31, IDS_UPGRADE_FAILED_REBOOT,
     [](HandsetConfig& c) {
       c.faults.seg_error_segment = 1;
       c.faults.seg_error_count = 1000;
     }},
    {"bad response CRC once", 31, kSuccess, [](HandsetConfig& c) { c.faults.bad_crc_segment = 1; }},
    {"dropped response once", 31, kSuccess, [](HandsetConfig& c) { c.faults.drop_segment = 1; }},
    {"dropped responses for good", 31, IDS_UPGRADE_FAILED_REBOOT,
     [](HandsetConfig& c) {
       c.faults.drop_segment = 1;
       c.faults.drop_count = 1000;
     }},
    {"every third response corrupted", 31, kSuccess,
     [](HandsetConfig& c) { c.faults.corrupt_every = 3; }},
    {"line silent mid-frame", 31, kSuccess, [](HandsetConfig& c) { c.faults.truncate_segment = 2; }},
    // Pulled at the middle segment, the one the segment faults also act on.
    {"DSR drop mid-transfer", 30, 0,
     [](HandsetConfig& c) { c.faults.cable_pull = CablePull::kMidTransfer; }},
    {"DSR drop at the finish", 40, 0,
     [](HandsetConfig& c) { c.faults.cable_pull = CablePull::kAtFinish; }},
};

struct Session : test::SessionFixture {
  void TestBody() override {}
};

std::string Describe(LPARAM end) {
  return end == kSuccess ? "success" : "Disconnect(" + std::to_string(end) + ")";
}

TEST(FaultMatrix, EverySessionEndsAsItsFaultsDecide) {
  std::vector<std::vector<const Fault*>> rows;
  for (const Fault& f : kFaults) rows.push_back({&f});
  for (std::size_t i = 0; i < std::size(kFaults); ++i) {
    for (std::size_t j = i + 1; j < std::size(kFaults); ++j) {
      // One cable can be pulled only once.
      if (kFaults[i].name[0] == 'D' && kFaults[j].name[0] == 'D') continue;
      rows.push_back({&kFaults[i], &kFaults[j]});
    }
  }

  std::printf("%-58s %-20s %-20s %-15s\n", "faults", "expected end", "observed end",
              "second session");
  int failures = 0;
  for (const auto& row : rows) {
    // The fault that acts first decides; faults the session recovers from do not count.
    LPARAM expected = kSuccess;
    int stage = 99;
    std::string name;
    HandsetConfig config;
    for (const Fault* f : row) {
      name += (name.empty() ? "" : " + ") + std::string(f->name);
      f->apply(config);
      if (f->end != kSuccess && f->stage < stage) {
        stage = f->stage;
        expected = f->end;
      }
    }
    Session s;
    s.AddHandset("ttyUSB0", config);
    s.PostToWorker(WM_USER_START_UPGRADE, 0);
    s.RunToEnd();
    const LPARAM observed = s.Succeeded() ? kSuccess : s.EndString();
    const bool first_ok =
        observed == expected && s.Succeeded() == s.handsets_[0]->model().report().flash_matches;
    EXPECT_EQ(observed, expected) << name;
    EXPECT_EQ(s.Succeeded(), s.handsets_[0]->model().report().flash_matches) << name;
    s.ExpectIdle();

    // The same worker, the ordinary image, a clean handset in place of the faulty one.
    s.registry_text_ = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
    s.devices_text_.clear();
    sim::MemoryHandset& clean = s.AddHandset("ttyUSB1");
    s.front_.Clear();
    s.PostToWorker(WM_USER_START_UPGRADE, 0);
    s.RunToEnd();
    const bool second_ok = s.Succeeded() && clean.model().report().flash_matches;
    EXPECT_TRUE(second_ok) << name << ": second session ended with " << s.EndString();
    s.ExpectIdle();

    const bool ok = first_ok && second_ok;
    std::printf("%-58s %-20s %-20s %-15s%s\n", name.c_str(), Describe(expected).c_str(),
                Describe(observed).c_str(), second_ok ? "success" : "FAILED",
                ok ? "" : "  <-- WRONG");
    if (!ok) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace qv
