#include "cli/run_report.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "image/version_parsers.h"
#include "platform/regular_file.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv::cli {
namespace {

using Json = nlohmann::ordered_json;

// A text as a JSON value: null when empty. Whatever bytes a path, a port name or a text
// holds, the report stays UTF-8 that every parser reads: a byte that is not part of a
// well-formed sequence is written as U+FFFD (on dumping).
Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// An 8-bit text of the handset or the image, empty as null.
Json Text8(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(Latin1ToUtf8(text));
}

std::string Utc(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return StrPrintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

Json Versions(const std::string& hardware, const std::string& stack, const std::string& mmi) {
  return Json{{"hardware", Text8(hardware)}, {"stack", Text8(stack)}, {"mmi", Text8(mmi)}};
}

Json ReportObject(const RunReport& r) {
  const SessionReport s = r.session.value_or(SessionReport{});
  const bool regular = r.session.has_value();
  const bool running = r.result == kRunningResult;  // no end yet
  Json j;
  j["result"] = r.result;
  j["exit_code"] = running ? Json(nullptr) : Json(r.exit_code);
  j["message"] = TextOrNull(r.message);
  j["handset_kind"] = TextOrNull(r.handset_kind);
  if (r.adapter) j["adapter"] = Json{{"serial", r.adapter->serial}, {"usb_path", TextOrNull(r.adapter->usb_path)}};
  j["port"] = TextOrNull(regular ? s.port : r.modem_port);
  j["port_error"] = TextOrNull(s.port_error);
  j["baud"] = regular && s.baud != 0 ? Json(s.baud) : Json(nullptr);
  j["handset"] = Versions(s.handset_hardware, s.handset_stack, s.handset_mmi);
  j["image"] = Json{{"path", TextOrNull(r.image_path)},
                    {"bsp", Text8(s.image_bsp)},
                    {"stack", Text8(s.image_stack)},
                    {"mmi", Text8(s.image_mmi)}};
  if (!r.verdict.empty()) j["verdict"] = r.verdict;
  if (r.confirmation) {
    const RunReport::Confirmation& c = *r.confirmation;
    j["confirmed"] = c.confirmed;
    Json after = Json{{"port", TextOrNull(c.port)}};
    after.update(Versions(c.hardware, c.stack, c.mmi));
    j["handset_after"] = std::move(after);
  }
  const TransferStats& t = s.transfer;
  j["area"] = t.area_chosen ? Json{{"offset", t.send_offset},
                                   {"length", t.send_length},
                                   {"with_bootloader", t.with_bootloader}}
                            : Json(nullptr);
  j["segments"] = Json{{"total", t.segment_count}, {"acknowledged", t.segments_sent}};
  j["bytes_on_wire"] = t.bytes_on_wire;
  j["retransmissions"] = t.retransmissions;
  j["started"] = Utc(r.started);
  if (running) {
    j["ended"] = nullptr;
    j["duration_s"] = nullptr;
  } else {
    j["ended"] = Utc(r.ended);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - r.started).count();
    j["duration_s"] = static_cast<double>(ms) / 1000.0;
  }
  return j;
}

// ASCII only (every other letter escaped): a report reads the same whatever a reader
// takes its bytes for; a byte that is no UTF-8 becomes U+FFFD.
std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::string RunReportJson(const RunReport& r) { return Dump(ReportObject(r), 2) + "\n"; }

std::string RunReportLine(const RunReport& report) {
  // Every line break of the report is layout: those inside its texts are escaped.
  return Dump(ReportObject(report), -1) + "\n";
}

namespace {

// The report written to a private temporary file beside `path` (readable like any file
// the user writes once it is in place); its name, or empty with `error` set.
std::string WriteAside(const std::string& path, const RunReport& report, std::string& error) {
  const std::string json = RunReportJson(report);
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // A name nobody can guess, made new (never through a link); mode 0666 less the
  // user's umask, which the system applies. (Reading the umask means setting it, which
  // would race with every other thread that creates a file.)
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      random = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    temp = (folder / StrPrintf(".%s.%016llx", target.filename().c_str(),
                               static_cast<unsigned long long>(random)))
               .string();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    error = StrPrintf("cannot write the report in %s: %s", folder.c_str(), std::strerror(errno));
    return {};
  }
  bool ok = WriteAll(fd.get(), json) && fsync(fd.get()) == 0;
  // A close can report a write that failed late (a full disk over NFS).
  ok = ::close(fd.release()) == 0 && ok;
  if (ok) return temp;
  error = StrPrintf("cannot write the report %s: %s", path.c_str(), std::strerror(errno));
  ::unlink(temp.c_str());
  return {};
}

}  // namespace

std::string ReportPathProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return StrPrintf("cannot write the report %s: it is a folder", path.c_str());
  }
  std::string error;
  const std::string probe = WriteAside(path, RunReport{}, error);
  if (probe.empty()) return error;
  ::unlink(probe.c_str());
  return {};
}

bool WriteRunReport(const std::string& path, const RunReport& report, std::string& error) {
  const std::string temp = WriteAside(path, report, error);
  if (temp.empty()) return false;
  if (std::rename(temp.c_str(), path.c_str()) == 0) return true;
  error = StrPrintf("cannot write the report %s: %s", path.c_str(), std::strerror(errno));
  ::unlink(temp.c_str());
  return false;
}

bool WriteNewRunReport(const std::string& path, const RunReport& report, std::string* taken,
                       std::string& error) {
  const std::string temp = WriteAside(path, report, error);
  if (temp.empty()) return false;
  // A hard link puts the whole report in place under a name nobody has, or fails.
  int failure = 0;
  for (int n = 1; n < 1000; ++n) {
    const std::string name = NumberedName(path, n);
    if (::link(temp.c_str(), name.c_str()) == 0) {
      ::unlink(temp.c_str());
      if (taken != nullptr) *taken = name;
      return true;
    }
    failure = errno;
    if (failure != EEXIST) break;
  }
  ::unlink(temp.c_str());
  if (failure == EPERM || failure == ENOTSUP || failure == EOPNOTSUPP || failure == ENOSYS) {
    // A file system without hard links: the new name taken first, then written.
    UniqueFd fd = CreateNewFile(path, taken);
    if (fd && WriteAll(fd.get(), RunReportJson(report)) && fsync(fd.get()) == 0) return true;
    failure = errno;
  }
  error = StrPrintf("cannot write the report %s: %s", path.c_str(), std::strerror(failure));
  return false;
}

}  // namespace qv::cli
