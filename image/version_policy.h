// Whether the loaded image may go onto the handset found, and what part of it.
//
// The three checks compare the image's version records with the handset's; the
// policy applies them in their fixed order with the user's options and either lets
// the session go on (with the area to send chosen) or ends it.
#pragma once

#include <cstdint>

namespace qv {

class CUpgradeWorker;

class VersionPolicy {
 public:
  explicit VersionPolicy(CUpgradeWorker& worker) : w_(worker) {}

  bool check_mmi_version();
  bool check_stack_version();
  // On true the area to send has been chosen.
  bool check_bsp_version();

  // Runs the checks in order, once the handset's records are parsed (its MMI record
  // too, unless the handset is in emergency mode). true: go on to the download mode;
  // false: the session has been ended.
  bool Apply();

 private:
  void SendStackOnly();
  void SendWholeImage();
  CUpgradeWorker& w_;
};

// The point in time of a build date as local time, carrying out-of-range fields into
// the next larger unit; the month index counts the months after January.
std::int64_t PointInTime(std::int32_t year, int month_index, int day, int hour, int minute,
                       int second);

}  // namespace qv
