#include "station/station.h"

#include <chrono>
#include <ctime>

#include <sys/stat.h>

#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "platform/str_printf.h"
#include "serial/port_discovery.h"
#include "serial/serial_backend.h"

namespace qv {
namespace {

constexpr UINT kScanTimer = 1;
constexpr UINT kScan = WM_QV_STATION_SCAN;
constexpr UINT kInterrupt = WM_QV_STATION_INTERRUPT;
constexpr UINT kFree = WM_QV_STATION_FREE;

// "20261216T154002Z": the time a file of a handset is named after.
std::string UtcStamp(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return StrPrintf("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string HandsetFileStem(const HandsetView& view) {
  std::string serial = view.adapter_serial.empty() ? "adapter" : view.adapter_serial;
  // A serial number is the adapter's own text: it names a file, never a path, and one
  // short enough for any file system with the time and a number after it (a USB
  // descriptor may hold 126 characters, each up to three bytes in UTF-8).
  if (serial.size() > 64) serial.resize(64);
  for (char& c : serial) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (serial[0] == '.') serial[0] = '_';
  return serial + "-" + UtcStamp(view.started);
}

Station::Station(MessageLoop& loop, StationOptions options, Registry& registry,
                 SerialBackend& serial, StationObserver& observer)
    : Window(loop),
      options_(std::move(options)),
      registry_(registry),
      serial_(serial),
      observer_(observer) {}

Station::~Station() {
  DestroyWindow();
  // Each handset stops and joins its worker.
  running_.clear();
  ended_handsets_.clear();
}

void Station::Start() {
  Scan();
  SetTimer(kScanTimer, options_.scan_ms);
}

void Station::Rescan() { PostMessage(hwnd(), kScan, 0, 0); }

void Station::Interrupt(int signo) { PostMessage(hwnd(), kInterrupt, static_cast<WPARAM>(signo), 0); }

LRESULT Station::WindowProc(UINT msg, WPARAM wparam, LPARAM) {
  switch (msg) {
    case WM_TIMER:
      if (wparam == kScanTimer) Scan();
      return 0;
    case kScan:
      Scan();
      return 0;
    case kFree:
      ended_handsets_.clear();
      return 0;
    case kInterrupt:
      if (signal_ != 0) return 0;  // already ending in order
      signal_ = static_cast<int>(wparam);
      KillTimer(kScanTimer);
      // Each running session ends in order; the loop quits when the last has.
      for (auto& [adapter, handset] : running_) handset->Interrupt();
      MaybeQuit();
      return 0;
    default:
      return 0;
  }
}

void Station::WatchImageFile() {
  if (image_change_said_ || !options_.image_file) return;
  struct stat st {};
  if (::stat(options_.image.c_str(), &st) == 0 && FileIdentity::Of(st) == *options_.image_file) return;
  image_change_said_ = true;
  observer_.OnNotice("the image file changed; this station keeps the image it started with");
}

void Station::Scan() {
  if (signal_ != 0 || finishing_) return;
  WatchImageFile();
  PortDiscovery discovery(registry_, no_log_);
  discovery.SearchComPorts();
  // Each adapter by its place on the bus (a clone chip's key is its twin's whenever the
  // twin is away): its key now and its port.
  std::map<std::string, std::pair<std::string, std::string>> present;
  for (const port_info_s& p : discovery.m_portList) {
    const std::string adapter = discovery.AdapterOf(p.strPort);
    if (adapter.empty() || !Wanted(adapter, p.strPort)) continue;
    present.emplace(AdapterIdentity(adapter, discovery.UsbPathOf(p.strPort)), std::make_pair(adapter, p.strPort));
  }
  const std::int64_t now = loop().clock().NowMs();
  for (auto it = done_.begin(); it != done_.end();) {
    const bool here = present.count(it->first) != 0;
    // Gone long enough to have been unplugged (a handset's own restart is shorter):
    // plugged in again, it is a new handset. Judged also when it is back already, since
    // with hot-plug events the view may be read only at the unplugging and the plugging.
    if (it->second >= 0 && now - it->second >= options_.forget_ms) {
      row_of_.erase(it->first);
      it = done_.erase(it);
      continue;
    }
    if (here) {
      it->second = -1;
    } else if (it->second < 0) {
      it->second = now;
    }
    ++it;
  }
  for (auto it = recheck_at_.begin(); it != recheck_at_.end();) {
    // Unplugged while nobody answered: plugged in again, it is checked at once.
    it = present.count(it->first) == 0 ? recheck_at_.erase(it) : std::next(it);
  }
  if (LimitReached()) return;
  for (const auto& [key, found] : present) {
    const auto& [adapter, port] = found;
    if (running_.count(key) != 0 || done_.count(key) != 0) continue;
    if (const auto due = recheck_at_.find(key); due != recheck_at_.end()) {
      if (now < due->second) continue;
      recheck_at_.erase(due);
    }
    // A handset that came back from its reset under a name another adapter had keeps
    // it: two sessions never use one port.
    if (PortInUse(port)) continue;
    StartHandset(key, adapter, port);
  }
}

bool Station::Wanted(const std::string& adapter, const std::string& port) const {
  if (options_.ports.empty()) return true;
  const std::string serial = DescribeAdapter(registry_, adapter).serial;
  for (const std::string& item : options_.ports) {
    if (item == port || "/dev/" + item == port || item == "/dev/" + port ||
        item == PortNameForLog(port) || EqualsNoCase(item, serial) || EqualsNoCase(item, adapter)) {
      return true;
    }
  }
  return false;
}

bool Station::PortInUse(const std::string& port) const {
  for (const auto& [adapter, handset] : running_) {
    if (handset->view().port == port) return true;
  }
  return false;
}

std::string Station::LogPathFor(const HandsetView& view) const {
  if (options_.log_dir.empty()) return {};
  return options_.log_dir + "/" + HandsetFileStem(view) + ".log";
}

void Station::StartHandset(const std::string& key, const std::string& adapter, const std::string& port) {
  HandsetView view;
  const auto row = row_of_.find(key);
  view.number = row != row_of_.end() ? rows_[row->second].number : static_cast<int>(rows_.size()) + 1;
  view.key = key;
  view.adapter = adapter;
  const AdapterDetails details = DescribeAdapter(registry_, adapter);
  view.adapter_serial = details.serial;
  view.usb_path = details.usb_path;
  if (details.usb_path.empty() && row != row_of_.end()) {
    // Known by the key it had when first seen, which a clone chip may have lost since.
    view.adapter_serial = rows_[row->second].adapter_serial;
    view.usb_path = rows_[row->second].usb_path;
  }
  view.port = port;
  view.started = std::chrono::system_clock::now();
  if (row == row_of_.end()) {
    row_of_[key] = rows_.size();
    rows_.push_back(view);
  } else {
    rows_[row->second] = view;
  }

  HandsetSetup setup;
  setup.image = options_.image;
  setup.option_bits = (options_.downgrade ? OPTION_DOWNGRADE : 0) |
                      (options_.force_bootloader ? OPTION_FORCED_BOOTLOADER : 0) |
                      (options_.info ? OPTION_INFO_ONLY : 0) |
                      (options_.confirm ? OPTION_CONFIRM : 0);
  setup.answer = options_.answer;
  setup.dev = options_.dev;
  setup.serial = &serial_;
  std::unique_ptr<Registry> own_view = options_.make_registry ? options_.make_registry() : nullptr;
  setup.registry = own_view ? own_view.get() : &registry_;
  setup.image_share = options_.image_share;
  setup.log_path = LogPathFor(view);
  setup.keep_unanswered_log = row == row_of_.end();  // a re-check adds no file
  setup.adapter_locks = options_.adapter_locks;
  setup.confirm = options_.confirm;
  std::unique_ptr<StationSession> handset =
      options_.make_session ? options_.make_session(loop(), *this, setup, view, std::move(own_view))
                            : std::make_unique<StationHandset>(loop(), *this, setup, view, std::move(own_view));
  StationSession& h = *handset;
  running_[key] = std::move(handset);
  observer_.OnHandsetChanged(view);
  if (!h.Start()) {
    // No session could begin: a failure of this handset, said in its row.
    HandsetView failed = h.view();
    failed.state = HandsetState::kFailed;
    failed.result = "failed";
    failed.ended_flag = true;
    failed.ended = std::chrono::system_clock::now();
    ended_handsets_.push_back(std::move(running_[key]));
    running_.erase(key);
    PostMessage(hwnd(), kFree, 0, 0);
    ++found_;  // it counts as a handset that ended
    OnHandsetEnded(failed);
  }
}

void Station::OnHandsetChanged(const HandsetView& view) {
  if (const auto row = row_of_.find(view.key); row != row_of_.end()) rows_[row->second] = view;
  observer_.OnHandsetChanged(view);
}

bool Station::OnHandsetFound(const HandsetView& found, std::string* why_not) {
  if (signal_ != 0) return false;
  const std::string enough = StrPrintf("%d handset%s already found", options_.handsets,
                                       options_.handsets == 1 ? "" : "s");
  if (LimitReached()) {
    if (why_not != nullptr) *why_not = enough;
    return false;
  }
  ++found_;
  if (LimitReached()) {
    // Enough handsets: the checks still looking for one are ended, not taken.
    for (auto& [adapter, handset] : running_) {
      if (handset->view().state == HandsetState::kChecking && adapter != found.key) {
        handset->Interrupt(enough);
      }
    }
  }
  return true;
}

void Station::OnHandsetEnded(const HandsetView& view) {
  if (const auto row = row_of_.find(view.key); row != row_of_.end()) rows_[row->second] = view;
  if (const auto it = running_.find(view.key); it != running_.end()) {
    // Freed on a later message: this call comes from the handset's own handler.
    ended_handsets_.push_back(std::move(it->second));
    running_.erase(it);
    PostMessage(hwnd(), kFree, 0, 0);
  }
  const std::int64_t now = loop().clock().NowMs();
  if (view.held_elsewhere) {
    // Another upgrader's handset: left alone until it is unplugged, as one done with,
    // and not counted as one of this station's.
    done_[view.key] = -1;
  } else if (view.state == HandsetState::kNoAnswer || view.state == HandsetState::kNotTaken) {
    recheck_at_[view.key] = now + options_.recheck_ms;
  } else {
    done_[view.key] = -1;
    ++ended_;
  }
  observer_.OnHandsetEnded(view);
  if (options_.handsets > 0 && ended_ >= options_.handsets && !finishing_) {
    finishing_ = true;
    KillTimer(kScanTimer);
    for (auto& [adapter, handset] : running_) handset->Interrupt();
  }
  MaybeQuit();
}

void Station::MaybeQuit() {
  if (quit_ || !running_.empty()) return;
  if (signal_ == 0 && !finishing_) return;
  quit_ = true;
  loop().Quit(ExitCode());
}

StationCounts Station::counts() const {
  StationCounts c;
  for (const HandsetView& row : rows_) {
    if (!row.is_handset()) continue;
    switch (row.state) {
      case HandsetState::kUpgraded: ++c.upgraded; break;
      case HandsetState::kRefused: ++c.refused; break;
      case HandsetState::kFailed: ++c.failed; break;
      case HandsetState::kInterrupted: ++c.interrupted; break;
      case HandsetState::kInfo: ++c.read; break;
      default: ++c.running; break;
    }
  }
  return c;
}

int Station::ExitCode() const {
  if (signal_ != 0) return StopSignals::ExitStatusFor(signal_);
  for (const HandsetView& row : rows_) {
    if (!row.is_handset()) continue;
    if (row.state == HandsetState::kRefused || row.state == HandsetState::kFailed) return 1;
  }
  return 0;
}

}  // namespace qv
