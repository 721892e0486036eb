// Received packets through their checks, and setup response bodies.
#include <cstdint>

#include "log/log_writer.h"
#include "protocol/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::NoLog nowhere;
  qv::ValidatePacket({data, size}, nowhere);
  qv::SetupResponse response;
  qv::ParseSetupResponse({data, size}, size > 0 && (data[0] & 1), response);
  if (size >= 5) qv::UnpackPackedTime(std::span<const std::uint8_t, 5>(data, 5));
  return 0;
}
