// The handset's side of the download protocol, scripted for engine tests: it records
// every request, inflates written segments into a flash image, and answers as told.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "protocol/packet.h"
#include "serial/memory_serial_backend.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

class ScriptedHandset {
 public:
  struct Request {
    PacketHeader header;
    Bytes body;
    std::int64_t at_ms;
  };
  // What to answer to a request: the response frame, or nothing (silence).
  using Policy = std::function<std::optional<Bytes>(const Request&, ScriptedHandset&)>;

  ScriptedHandset(MemorySerialBackend::Device& device, Clock& clock);

  // A response frame as the handset sends it (from its first SYN).
  static Bytes Response(std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg, const Bytes& body = {});
  // A setup response body echoing `mode`, with a bootloader text built 2012-03-04
  // 05:06:07 and a stack text "ZRT_STACK_1.2.3_" built 2011-10-21 22:33:44.
  static Bytes SetupResponseBody(std::uint8_t mode);
  // The answer a healthy handset gives (and what it does with a write).
  std::optional<Bytes> Accept(const Request& r);

  Policy policy;  // defaults to Accept
  std::vector<Request> requests;
  Bytes flash;

 private:
  MemorySerialBackend::Device& device_;
  Clock& clock_;
};

}  // namespace qv::test
