// The report of one run for automation (--report FILE): one JSON object, written
// when the run ends whatever its outcome, so factory stations need not read the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "session/session_report.h"

namespace qv::cli {

// The result of a report written when a run starts, replaced at its end.
inline constexpr char kRunningResult[] = "running";

struct RunReport {
  std::string result;  // "upgraded", "refused", "failed", "info", "usage" …
  int exit_code = 1;
  std::string message;  // the last text shown to the user
  std::string handset_kind;  // "serial", "modem" or empty when none was found
  std::string modem_port;    // the modem handset's port
  std::string image_path;
  // The regular procedure's last session (empty when none ran).
  std::optional<SessionReport> session;
  std::chrono::system_clock::time_point started, ended;
  // A station's handset: its adapter's serial number and where it is plugged in.
  struct Adapter {
    std::string serial;
    std::string usb_path;
  };
  std::optional<Adapter> adapter;
  // --info with an image: what an upgrade would do ("would upgrade: stack only" …).
  std::string verdict;
  // --confirm: whether the handset came back running the image, and the versions it
  // gave then (empty when it did not answer).
  struct Confirmation {
    bool confirmed = false;
    std::string port;  // where the handset was read again
    std::string hardware, stack, mmi;
  };
  std::optional<Confirmation> confirmation;
};

// The JSON text of a report (UTF-8; the handset's and the image's 8-bit texts are read
// as ISO 8859-1).
std::string RunReportJson(const RunReport& report);

// The same report on one line, for a log of many runs with one run per line.
std::string RunReportLine(const RunReport& report);

// Writes the report to `path` through a temporary file in the same folder and a
// rename, so a reader never sees half a report. false with `error` set on failure.
bool WriteRunReport(const std::string& path, const RunReport& report, std::string& error);

// Why a report could not be written to `path` at the run's end (a folder that is
// missing or closed to the user, a folder under the name), tried now with a file of
// its own that is removed at once; empty when it can be.
std::string ReportPathProblem(const std::string& path);

// The same under a name no other report has (a station's reports, in a folder two
// stations may share): `path`, or "<stem>-2.json", "<stem>-3.json" … when it is taken;
// `taken` gets the name used. A link planted under one of those names is never followed.
bool WriteNewRunReport(const std::string& path, const RunReport& report, std::string* taken,
                       std::string& error);

}  // namespace qv::cli
