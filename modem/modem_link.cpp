/*
 * Scans the registry's modem instances for known handsets and keeps at most one port open for the
 * commands and replies that follow. Both the counting scan and the finding scan run through
 * RunScan, which first closes the held port; a successful find leaves a configured port open,
 * while a count leaves none. They share the handset count and the port path, so a count shapes
 * what a later find accepts. Writes and reads then use the held port and yield nothing when there
 * is none. A stop request or a port that refuses its settings ends scanning.
 */
#include "modem/modem_link.h"

#include <algorithm>

#include "modem/modem_registry.h"

namespace qv {

const ModemKind kModemKinds[5] = {
    {"KELD_GLOBAL USB Modem", false},   {"Keld Mobile USB Modem", false},
    {"Keld RM_4470 USB Modem", true},   {"Marlune QV USB Modem", true},
    {"Marlune RM-4470 USB Modem", false},
};

int ModemLink::count_modem_handsets() { return RunScan(Scan::kCount); }

// The count must run first, as it refreshes modem_handset_count. The test for exactly 1 is still
// needed: during the procedure a scan that counted 0 handsets also returns 1.
int ModemLink::start_up_modem_search() {
  return count_modem_handsets() != 0 && modem_handset_count == 1 ? 1 : 0;
}

bool ModemLink::find_modem_port() { return RunScan(Scan::kFind) != 0; }

int ModemLink::RunScan(Scan scan) {
  close_modem_port();
  if (port_unusable_ || stopping()) return 0;  // the program is ending, or the procedure
  // A find keeps the count of the last counting scan and is judged by it below.
  if (scan == Scan::kCount) modem_handset_count = 0;
  // The devices as they are now: a handset that restarted may be back under a new name.
  registry_.Refresh();
  const auto instances = ReadModemInstances(registry_);
  bool answered = false;
  bool earlier_listed = false;  // the port of an earlier scan is still a known modem
  std::string opened;           // the last known modem that opened, answering or not
  // Instances are taken in ascending number, whatever order the registry gave; numbers from 100 up
  // are not visited.
  for (int n = 0; n < 100; ++n) {
    if (scan == Scan::kCount && host_ != nullptr) host_->SetProgress(n);
    auto it = std::find_if(instances.begin(), instances.end(),
                           [n](const ModemInstance& i) { return i.number == n; });
    if (it == instances.end()) continue;
    const ModemInstance& m = *it;
    const ModemKind* kind = nullptr;
    for (const ModemKind& k : kModemKinds) {
      if (m.DriverDesc.starts_with(k.description)) {
        kind = &k;
        break;
      }
    }
    if (kind == nullptr || m.AttachedTo.empty()) continue;
    if (m.AttachedTo == modem_port_path) earlier_listed = true;
    auto device = opener_.Open(m.AttachedTo, stop_);
    if (!device) continue;
    opened = m.AttachedTo;
    const bool probe = scan == Scan::kFind || kind->probe_at_count;
    if (probe && !probe_modem_port(*device)) {  // the probe closed it
      if (port_unusable_ || stopping()) return 0;
      continue;
    }
    if (scan == Scan::kCount) {
      ++modem_handset_count;
      if (kind->probe_at_count && host_ != nullptr) host_->SetProgress(m.number);
      device->Close();
    }
    // The last match wins: if instances 3 and 7 both answer, the path is that of 7.
    modem_port_path = m.AttachedTo;
    answered = true;
  }
  // After a count of 2 a find also fails here, so no handset is picked arbitrarily.
  if (modem_handset_count > 1) return 0;
  if (modem_handset_count == 0 && !modem_in_procedure) return 0;
  if (scan == Scan::kCount) return 1;
  // Nothing answered now (a handset in its download mode does not answer the probe):
  // the port of the earlier scan, unless it has gone and the handset came back on
  // another one.
  if (!answered && !earlier_listed && !opened.empty()) modem_port_path = opened;
  port_ = opener_.Open(modem_port_path, stop_);
  if (!port_) return 0;
  if (!configure_modem_port(*port_)) {
    port_.reset();
    return 0;
  }
  return 1;
}

bool ModemLink::configure_modem_port(ModemDevice& port) {
  if (port.Configure()) return true;
  // A port that takes no settings cannot carry an upgrade: the program ends.
  port.Close();
  port_unusable_ = true;
  if (host_ != nullptr) {
    host_->Message("Please check your connection.", "", BoxIcon::kNone);
    host_->ExitProgram(1);
  }
  return false;
}

// True when both commands were written and each drew at least one byte; the content is not
// examined. A silent handset costs 1000 + 3 * (100 + 300) = 2200 ms of pauses, besides the writes.
// The port is closed on every path.
bool ModemLink::probe_modem_port(ModemDevice& port) {
  bool answered = false;
  if (configure_modem_port(port)) {
    modem_wait(1000);
    // Goes straight to the device: modem_write would refuse, since RunScan has already released
    // port_.
    auto write = [&](std::string_view command) {
      return port.Write({reinterpret_cast<const std::uint8_t*>(command.data()), command.size()},
                        ModemWriteTotalMs(command.size()));
    };
    auto reply = [&] {
      modem_wait(300);
      std::uint8_t buffer[64];
      std::size_t got = 0;
      while (got < sizeof buffer && port.Available() > 0) {
        const std::size_t n = port.Read(buffer + got, sizeof buffer - got);
        if (n == 0) break;
        got += n;
      }
      return got;
    };
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      if (!write("AT+CEXT=1\r")) continue;
      modem_wait(100);
      if (reply() == 0) continue;
      modem_wait(100);
      if (!write("AT+GGMM\r")) continue;
      modem_wait(100);
      answered = reply() > 0;
    }
  }
  port.Close();
  return answered;
}

void ModemLink::close_modem_port() {
  if (port_) port_->Close();
  port_.reset();
}

bool ModemLink::modem_write(std::span<const std::uint8_t> bytes) {
  if (!port_ || stopping()) return false;
  // 2048 bytes get 7048 ms, but only 3000 if the deadline is 3000 ms away; once it has passed,
  // nothing is sent.
  std::int64_t limit = ModemWriteTotalMs(bytes.size());
  if (write_deadline_ms_ >= 0) limit = std::min(limit, write_deadline_ms_ - clock_.NowMs());
  if (limit <= 0) return false;
  return port_->Write(bytes, limit);
}

bool ModemLink::modem_write(std::string_view text) {
  return modem_write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::size_t ModemLink::modem_read_available(std::uint8_t* buffer, std::size_t room) {
  if (!port_ || room == 0 || port_->Available() == 0) return 0;
  return port_->Read(buffer, room);
}

// The wait comes once, before the first read; bytes arriving after the port runs empty are left
// for the next call.
std::size_t ModemLink::ReadReply(std::uint8_t* buffer, std::size_t room, std::int64_t wait_ms) {
  modem_wait(wait_ms);
  std::size_t got = 0;
  while (got < room) {
    const std::size_t n = modem_read_available(buffer + got, room - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::size_t ModemLink::modem_read_reply(std::uint8_t* buffer, std::size_t room) {
  return ReadReply(buffer, room, 300);
}

std::size_t ModemLink::modem_read_reply_fast(std::uint8_t* buffer, std::size_t room) {
  return ReadReply(buffer, room, 5);
}

}  // namespace qv
