/*
 * Plays the handset's end of the download link over an in-memory serial device. Each block written
 * to the device that is long enough for a frame becomes a recorded request, the current policy
 * picks an answer, and that frame goes back through the same device. Accept, the default policy,
 * inflates writes into flash. A test's own policy can build answers with the two static builders
 * or fall back on Accept.
 */
#include "support/scripted_handset.h"

#include <zlib.h>

#include <cstring>

namespace qv::test {

ScriptedHandset::ScriptedHandset(MemorySerialBackend::Device& device, Clock& clock)
    : device_(device), clock_(clock) {
  policy = [](const Request& r, ScriptedHandset& self) { return self.Accept(r); };
  // The callback keeps `this`, so the object must stay at one address while the device can call
  // it. A policy assigned later applies from the next request.
  device_.OnWrite([this](std::span<const std::uint8_t> block) {
    if (block.size() < kFrameOverhead) return;
    Request r{SentHeader(block), Bytes(block.begin() + kTxHeaderSize, block.end() - 1),
              clock_.NowMs()};
    requests.push_back(r);
    if (auto answer = policy(requests.back(), *this)) device_.Send(*answer);
  });
}

Bytes ScriptedHandset::Response(std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg,
                                const Bytes& body) {
  Bytes frame(body.size() + kFrameOverhead);
  BuildPacket(frame, cmd, seg, body, static_cast<std::uint32_t>(body.size()));
  // rc lies within the 13 bytes from offset 2 that the header CRC covers, so the CRC at bytes 15
  // to 18 is computed afresh.
  frame[4] = rc;
  const std::uint32_t crc = Crc32({frame.data() + 2, 13});
  for (int i = 0; i < 4; ++i) frame[15 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return frame;
}

Bytes ScriptedHandset::SetupResponseBody(std::uint8_t mode) {
  Bytes b(111, 0);
  b[0] = mode;
  const char bsp[] = "S8MAAZ01234 V2.1.0 bootloader of the handset";
  std::memcpy(&b[1], bsp, sizeof bsp - 1);
  // The two build times differ from each other and from any clock a test sets, so a
  // finish body that takes one time for another shows.
  const std::uint64_t bsp_time =
      2012 | 3ull << 14 | 4ull << 18 | 5ull << 23 | 6ull << 28 | 7ull << 34;
  // Year starts at bit 0 and seconds at bit 34, so 40 bits, five bytes, hold the time, low byte
  // first.
  for (int i = 0; i < 5; ++i)
    b[65 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bsp_time >> (8 * i));
  std::memcpy(&b[70], "ZRT_STACK_1.2.3_", 16);
  const std::uint64_t tet_time =
      2011 | 10ull << 14 | 21ull << 18 | 22ull << 23 | 33ull << 28 | 44ull << 34;
  for (int i = 0; i < 5; ++i)
    b[86 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tet_time >> (8 * i));
  const std::uint32_t crc = Crc32({b.data(), 107});
  for (int i = 0; i < 4; ++i) b[107 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return b;
}

std::optional<Bytes> ScriptedHandset::Accept(const Request& r) {
  switch (r.header.cmd) {
    case CMD_SETUP:
      return Response(RSP_SETUP, RC_OK, 0, SetupResponseBody(r.body.at(0)));
    case CMD_WRITE: {
      Bytes raw(r.header.r_body);
      uLongf n = raw.size();
      if (uncompress(raw.data(), &n, r.body.data(), r.body.size()) != Z_OK || n != raw.size()) {
        return Response(RSP_WRITE, RC_UNCOMPRESS_ERROR, r.header.seg);
      }
      const std::size_t at = std::size_t{r.header.seg} * kTransferSegmentSize;
      // Flash only grows: a segment sent again overwrites its own place, and a skipped one leaves
      // zeros.
      if (flash.size() < at + raw.size()) flash.resize(at + raw.size());
      std::memcpy(flash.data() + at, raw.data(), raw.size());
      return Response(RSP_WRITE, RC_OK, r.header.seg);
    }
    case CMD_FINISH:
      return Response(RSP_FINISH, RC_OK, 0);
    default:
      return std::nullopt;
  }
}

}  // namespace qv::test
