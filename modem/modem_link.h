// Finding handsets on their USB modem port, and talking to one.
//
// The modem device class of the registry lists the USB modems; those whose driver
// description begins with a known one are opened (and, for some kinds, probed with two
// AT commands). The port then takes plain writes and reads with short waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "modem/modem_host.h"
#include "modem/modem_port.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace qv {

class ModemLink {
 public:
  ModemLink(Registry& registry, ModemPortOpener& opener, Clock& clock, ModemHost* host)
      : registry_(registry), opener_(opener), clock_(clock), host_(host) {}

  int count_modem_handsets();
  int start_up_modem_search();
  bool find_modem_port();
  bool probe_modem_port(ModemDevice& port);
  // Applies the port's settings; a port that refuses them is closed, the user told to
  // check the connection and the program ended with status 1.
  bool configure_modem_port(ModemDevice& port);
  // A port refused its settings: no further scan, the program is ending.
  bool port_unusable() const { return port_unusable_; }
  void close_modem_port();

  // Writes with the port's own limit (ModemWriteTotalMs), never past the write
  // deadline when one is set; nothing once a stop was requested.
  bool modem_write(std::span<const std::uint8_t> bytes);
  bool modem_write(std::string_view text);
  // A time on the link's clock after which no write may still be waiting (the bound
  // of a whole step); -1 for none.
  void SetWriteDeadline(std::int64_t deadline_ms) { write_deadline_ms_ = deadline_ms; }
  // Waits 300 ms (5 ms for the fast form), then reads what has arrived, up to `room`.
  std::size_t modem_read_reply(std::uint8_t* buffer, std::size_t room = 64);
  std::size_t modem_read_reply_fast(std::uint8_t* buffer, std::size_t room = 64);
  std::size_t modem_read_available(std::uint8_t* buffer, std::size_t room);
  // Pauses; a stop request ends the pause at once.
  void modem_wait(std::int64_t ms) { stop_.Wait(clock_, ms); }
  bool is_open() const { return port_ != nullptr; }
  // The open port makes a write wait until the handset has taken its bytes.
  bool port_paced() const { return port_ != nullptr && port_->PacedByHandset(); }
  Clock& clock() { return clock_; }

  // From any thread: nothing more is sent to the handset, no port is looked for any
  // more, and every pause and wait ends at once (a block the handset is taking gets
  // kStopGraceMs to finish). The request stays made.
  void RequestStop() { stop_.Request(); }
  bool stopping() const { return stop_.requested(); }

  int modem_handset_count = 0;
  std::string modem_port_path;
  bool modem_in_procedure = false;

 private:
  enum class Scan { kCount, kFind };
  int RunScan(Scan scan);
  std::size_t ReadReply(std::uint8_t* buffer, std::size_t room, std::int64_t wait_ms);

  Registry& registry_;
  ModemPortOpener& opener_;
  Clock& clock_;
  ModemHost* host_;
  StopRequest stop_;  // before the port, which heeds it until it is closed
  std::unique_ptr<ModemDevice> port_;
  std::atomic<bool> port_unusable_{false};
  std::int64_t write_deadline_ms_ = -1;
};

// The known driver descriptions, in the order they are tested, and whether a device
// of the kind counts at start-up only when it answers the probe.
struct ModemKind {
  const char* description;
  bool probe_at_count;
};
extern const ModemKind kModemKinds[5];

}  // namespace qv
