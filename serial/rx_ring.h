// The serial port's receive ring and the two ways its owner takes data out of it:
// text lines during the AT dialogue, framed packets during the transfer.
//
// The port's reader appends, the owner extracts; each append and each extraction
// holds the ring's lock for its whole duration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace qv {

inline constexpr int kRxRingSize = 300000;
// Most bytes taken from the port in one read; an extraction that leaves this many or
// more unread empties the ring (the owner has fallen too far behind to catch up).
inline constexpr int kRxOverflow = 299900;

inline constexpr std::uint8_t kSyn = 0x96;
inline constexpr std::uint8_t kStx = 0x82;
// Bytes of a packet besides its body, counted from its second SYN byte to its ETX.
inline constexpr std::uint32_t kPacketOverhead = 19;
inline constexpr int kPacketHeaderPeek = 14;
inline constexpr int kPacketLengthOffset = 6;

class RxRing {
 public:
  RxRing();

  // Appends without checking for room: bytes that arrive faster than the owner
  // extracts overwrite unread ones, and the next extraction empties the ring.
  void Append(std::span<const std::uint8_t> bytes);

  // One line with its terminator: the bytes before the first CR or `line_end`
  // (without CR, LF and NUL bytes), then "\r\n" for a CR or `line_end` itself, then
  // a NUL. Returns the characters written before the NUL; 0 when the ring is empty;
  // -1 when no complete line is there yet or the ring was emptied for overflow.
  int ReadLine(std::span<char> dest, char line_end = '\n');

  // One packet from its second SYN byte to its ETX byte. Returns its length; 0 when
  // no complete packet is there yet; -1 when the ring was emptied for overflow.
  int ReadPacket(std::span<std::uint8_t> dest);

  void Reset();
  int Count() const;
  std::uint32_t PendingBody() const;

 private:
  std::uint8_t At(std::int64_t index) const;
  void CopyOut(std::uint8_t* dest, std::int64_t length) const;
  void Consume(std::int64_t n);
  void EmptyLocked();

  mutable std::mutex mu_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::int64_t count_ = 0;  // may exceed the capacity after an overrun
  std::int64_t write_ = 0;
  std::int64_t read_ = 0;
  std::uint32_t pending_body_ = 0;
};

}  // namespace qv
