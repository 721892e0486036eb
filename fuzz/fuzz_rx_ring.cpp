// The receive ring fed arbitrary chunks, taken out as lines and packets.
#include <cstdint>
#include <vector>

#include "serial/rx_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::RxRing ring;
  static std::vector<char> line(qv::kRxRingSize);
  static std::vector<std::uint8_t> packet(qv::kRxRingSize);
  ring.Reset();
  std::size_t at = 0;
  while (at < size) {
    // Each chunk: a control byte (length class and what to read next), then bytes.
    const std::uint8_t control = data[at++];
    std::size_t n = control & 0x3F;
    if (control & 0x40) n *= 1024;  // now and then a big one, towards the ring's end
    n = std::min(n, size - at);
    ring.Append({data + at, n});
    at += n;
    if (control & 0x80) {
      while (ring.ReadPacket(packet) > 0) {
      }
    } else {
      while (ring.ReadLine(line) > 0) {
      }
    }
  }
  return 0;
}
