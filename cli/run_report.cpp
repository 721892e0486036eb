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

#include "image/version_parsers.h"
#include "platform/regular_file.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv::cli {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no
// surrogate, at most U+10FFFF); 0 when there is none.
std::size_t Utf8Sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// A JSON string. Whatever bytes a path, a port name or a text holds, the report stays
// UTF-8 that every parser reads: a byte that is not part of a well-formed sequence is
// written as U+FFFD.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Sequence(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    const char c = text[i++];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += StrPrintf("\\u%04x", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// An 8-bit text of the handset or the image, empty as null.
std::string Text8(const std::string& text) {
  return text.empty() ? "null" : Quoted(Latin1ToUtf8(text));
}

std::string Utc(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return StrPrintf("\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

}  // namespace

std::string RunReportJson(const RunReport& r) {
  const SessionReport s = r.session.value_or(SessionReport{});
  const bool regular = r.session.has_value();
  std::string port = regular ? s.port : r.modem_port;
  std::string j = "{\n";
  j += "  \"result\": " + Quoted(r.result) + ",\n";
  const bool running = r.result == kRunningResult;  // no end yet
  j += running ? std::string("  \"exit_code\": null,\n") : StrPrintf("  \"exit_code\": %d,\n", r.exit_code);
  j += "  \"message\": " + (r.message.empty() ? std::string("null") : Quoted(r.message)) + ",\n";
  j += "  \"handset_kind\": " + (r.handset_kind.empty() ? std::string("null") : Quoted(r.handset_kind)) + ",\n";
  if (r.adapter) {
    j += "  \"adapter\": {\"serial\": " + Quoted(r.adapter->serial) + ", \"usb_path\": " +
         (r.adapter->usb_path.empty() ? std::string("null") : Quoted(r.adapter->usb_path)) + "},\n";
  }
  j += "  \"port\": " + (port.empty() ? std::string("null") : Quoted(port)) + ",\n";
  j += "  \"port_error\": " + (s.port_error.empty() ? std::string("null") : Quoted(s.port_error)) + ",\n";
  j += "  \"baud\": " + (regular && s.baud != 0 ? std::to_string(s.baud) : std::string("null")) + ",\n";
  j += "  \"handset\": {\"hardware\": " + Text8(s.handset_hardware) + ", \"stack\": " +
       Text8(s.handset_stack) + ", \"mmi\": " + Text8(s.handset_mmi) + "},\n";
  j += "  \"image\": {\"path\": " + (r.image_path.empty() ? std::string("null") : Quoted(r.image_path)) +
       ", \"bsp\": " + Text8(s.image_bsp) + ", \"stack\": " + Text8(s.image_stack) +
       ", \"mmi\": " + Text8(s.image_mmi) + "},\n";
  if (!r.verdict.empty()) j += "  \"verdict\": " + Quoted(r.verdict) + ",\n";
  if (r.confirmation) {
    const RunReport::Confirmation& c = *r.confirmation;
    j += StrPrintf("  \"confirmed\": %s,\n", c.confirmed ? "true" : "false");
    j += "  \"handset_after\": {\"port\": " + (c.port.empty() ? std::string("null") : Quoted(c.port)) +
         ", \"hardware\": " + Text8(c.hardware) + ", \"stack\": " +
         Text8(c.stack) + ", \"mmi\": " + Text8(c.mmi) + "},\n";
  }
  const TransferStats& t = s.transfer;
  if (t.area_chosen) {
    j += StrPrintf("  \"area\": {\"offset\": %u, \"length\": %u, \"with_bootloader\": %s},\n",
                   t.send_offset, t.send_length, t.with_bootloader ? "true" : "false");
  } else {
    j += "  \"area\": null,\n";
  }
  j += StrPrintf("  \"segments\": {\"total\": %d, \"acknowledged\": %d},\n", t.segment_count,
                 t.segments_sent);
  j += StrPrintf("  \"bytes_on_wire\": %llu,\n", static_cast<unsigned long long>(t.bytes_on_wire));
  j += StrPrintf("  \"retransmissions\": %d,\n", t.retransmissions);
  j += "  \"started\": " + Utc(r.started) + ",\n";
  if (running) {
    j += "  \"ended\": null,\n  \"duration_s\": null\n";
  } else {
    j += "  \"ended\": " + Utc(r.ended) + ",\n";
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(r.ended - r.started).count() / 1000.0;
    j += StrPrintf("  \"duration_s\": %.3f\n", seconds);
  }
  j += "}\n";
  return j;
}

std::string RunReportLine(const RunReport& report) {
  // Every line break of the report is layout: those inside its texts are escaped.
  std::string line;
  const std::string json = RunReportJson(report);
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\n') {
      line += json[i];
    } else if (i + 1 < json.size()) {
      line += ' ';
      while (i + 1 < json.size() && json[i + 1] == ' ') ++i;
    }
  }
  return line + "\n";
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
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      random = static_cast<std::uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
    }
    temp = (folder / StrPrintf(".%s.%016llx", target.filename().c_str(),
                               static_cast<unsigned long long>(random)))
               .string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = StrPrintf("cannot write the report in %s: %s", folder.c_str(), std::strerror(errno));
    return {};
  }
  bool ok = WriteAll(fd, json) && fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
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
