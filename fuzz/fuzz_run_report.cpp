// The run report with arbitrary bytes in every text and arbitrary numbers: both of its
// forms must be strict JSON (RFC 8259, UTF-8 without a lone surrogate, no member twice),
// one object, and the one-line form one line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/run_report.h"

namespace {

// Strict JSON: the parser refuses ill-formed UTF-8, a lone surrogate and anything after
// the value; a member named twice in one object is refused here.
bool StrictDocument(const std::string& text) {
  std::vector<std::set<std::string>> names;  // the members of each open object
  bool twice = false;
  const auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        names.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        names.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!names.back().insert(value.get<std::string>()).second) twice = true;
        break;
      default:
        break;
    }
    return true;
  };
  const nlohmann::json j = nlohmann::json::parse(text, check, /*allow_exceptions=*/false);
  return !j.is_discarded() && j.is_object() && !twice;
}

std::string Text(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(64);
}

std::chrono::system_clock::time_point Time(FuzzedDataProvider& in) {
  // Any millisecond from the epoch to the year 2255, near the end of what the system
  // clock's nanoseconds hold: a clock says no other.
  const auto ms = in.ConsumeIntegralInRange<std::int64_t>(0, 9'000'000'000'000);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qv::cli::RunReport r;
  r.result = Text(in);
  r.exit_code = in.ConsumeIntegral<int>();
  r.message = Text(in);
  r.handset_kind = Text(in);
  r.modem_port = Text(in);
  r.image_path = Text(in);
  r.verdict = Text(in);
  if (in.ConsumeBool()) {
    qv::SessionReport s;
    s.port = Text(in);
    s.baud = in.ConsumeIntegral<int>();
    s.handset_hardware = Text(in);
    s.handset_stack = Text(in);
    s.handset_mmi = Text(in);
    s.image_bsp = Text(in);
    s.image_stack = Text(in);
    s.image_mmi = Text(in);
    s.port_error = Text(in);
    s.transfer.area_chosen = in.ConsumeBool();
    s.transfer.send_offset = in.ConsumeIntegral<std::uint32_t>();
    s.transfer.send_length = in.ConsumeIntegral<std::uint32_t>();
    s.transfer.with_bootloader = in.ConsumeBool();
    s.transfer.segment_count = in.ConsumeIntegral<int>();
    s.transfer.segments_sent = in.ConsumeIntegral<int>();
    s.transfer.bytes_on_wire = in.ConsumeIntegral<std::uint64_t>();
    s.transfer.retransmissions = in.ConsumeIntegral<int>();
    r.session = s;
  }
  if (in.ConsumeBool()) r.adapter = qv::cli::RunReport::Adapter{Text(in), Text(in)};
  if (in.ConsumeBool()) {
    r.confirmation =
        qv::cli::RunReport::Confirmation{in.ConsumeBool(), Text(in), Text(in), Text(in)};
  }
  r.started = Time(in);
  r.ended = Time(in);

  if (!StrictDocument(qv::cli::RunReportJson(r))) std::abort();
  const std::string line = qv::cli::RunReportLine(r);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!StrictDocument(line)) std::abort();
  return 0;
}
