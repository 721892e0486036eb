/*
 * Drives the receive ring through its two readers: one takes out modem text lines, the other
 * binary frames. The fixture appends raw bytes, calls a reader and turns the result into something
 * easy to compare. Frames are built by hand so that body length, position in the ring and
 * completeness can be chosen per test. Both readers share one convention: a positive result is a
 * length and 0 means nothing to hand over yet. A result of -1 marks an unterminated line or a ring
 * emptied by overflow.
 */
#include "serial/rx_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RxRingTest : public ::testing::Test {
 protected:
  void Append(const std::string& s) {
    ring_.Append(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void Append(const Bytes& b) { ring_.Append(b); }

  // Returns the line, or "<n>" for a result without a line.
  std::string Line() {
    const int n = ring_.ReadLine(line_);
    if (n <= 0) return "<" + std::to_string(n) + ">";
    EXPECT_EQ(line_[static_cast<std::size_t>(n)], '\0');
    return std::string(line_.data(), static_cast<std::size_t>(n));
  }
  int Packet() { return ring_.ReadPacket(packet_); }
  // Takes the length a successful Packet() returned, so tests assert that length first; a negative
  // one would make an invalid range.
  Bytes LastPacket(int n) { return Bytes(packet_.begin(), packet_.begin() + n); }

  // Moves the ring's indices to `index` by pushing a filler line through it.
  void MoveTo(int index) {
    // Counts from where the indices stand now, so it needs a fresh or reset ring. Each filler is n
    // - 1 letters plus a line feed, so one read consumes exactly n bytes.
    for (int left = index; left > 0;) {
      const int n = std::min(left, 200000);
      Append(std::string(static_cast<std::size_t>(n - 1), 'x') + "\n");
      ASSERT_EQ(ring_.ReadLine(line_), n);
      left -= n;
    }
    ASSERT_EQ(ring_.Count(), 0);
  }

  RxRing ring_;
  // Both buffers are as large as the ring, so the longest filler line fits.
  std::vector<char> line_ = std::vector<char>(kRxRingSize);
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(kRxRingSize);
};

// A frame as the handset sends it: SYN SYN STX, a header with the body length at
// offset 6 from the second SYN, the body, four CRC bytes and ETX.
Bytes Frame(std::uint32_t body_length, std::uint8_t fill = 0x5A) {
  Bytes f = {kSyn, kSyn, kStx, 'W', 0, 1, 2};
  // The length goes out low byte first: 1000 becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(body_length >> (8 * i)));
  f.insert(f.end(), {9, 8, 7, 6});
  f.insert(f.end(), body_length, fill);
  // The CRC bytes are fixed whatever the body, so these tests show framing only, not a checksum
  // being verified.
  f.insert(f.end(), {0xC1, 0xC2, 0xC3, 0xC4, 0x83});
  return f;
}

// What PortReadPacket hands over: the frame from its second SYN byte.
Bytes FromSecondSyn(const Bytes& frame) { return Bytes(frame.begin() + 1, frame.end()); }

TEST_F(RxRingTest, AnOkLineYieldsTheLineThenTheLoneLineFeedThenNothing) {
  // The carriage return alone ends the line and the reader supplies the line feed, so the one
  // received stays behind as a line of its own.
  Append("OK\r\n");
  EXPECT_EQ(Line(), "OK\r\n");
  EXPECT_EQ(Line(), "\n");
  EXPECT_EQ(Line(), "<0>");
}

TEST_F(RxRingTest, LineTerminatorsAndDroppedBytes) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"+START", {"<-1>"}},
      {"abc\n", {"abc\n", "<0>"}},
      {"a\0b\rrest"s, {"ab\r\n", "<-1>"}},
      {"\r\n\r\n", {"\r\n", "\n", "\r\n", "\n", "<0>"}},
      {"x\ny\r", {"x\n", "y\r\n", "<0>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A case may end with an unterminated rest, which would otherwise run into the next one.
    ring_.Reset();
    Append(c.in);
    for (const auto& expected : c.lines) EXPECT_EQ(Line(), expected);
  }
}

TEST_F(RxRingTest, APartialLineWaitsForItsTerminator) {
  Append("+START");
  EXPECT_EQ(Line(), "<-1>");
  EXPECT_EQ(ring_.Count(), 6);
  Append("\r\n");
  EXPECT_EQ(Line(), "+START\r\n");
}

TEST_F(RxRingTest, ALineLeavingTheOverflowMarkEmptiesTheRing) {
  // Once "OK\r" is taken, exactly kRxOverflow bytes remain; that discards the finished line too.
  Append("OK\r" + std::string(kRxOverflow, 'z'));
  EXPECT_EQ(Line(), "<-1>");
  EXPECT_EQ(ring_.Count(), 0);
}

TEST_F(RxRingTest, APacketIsFoundBehindNoiseAndReturnedFromItsSecondSyn) {
  const Bytes frame = Frame(3);
  Bytes noise = {0x00, 0x96, 0x41, 0x96};
  noise.insert(noise.end(), frame.begin(), frame.end());
  Append(noise);
  const int n = Packet();
  ASSERT_EQ(n, 3 + 19);
  EXPECT_EQ(LastPacket(n), FromSecondSyn(frame));
  EXPECT_EQ(ring_.Count(), 0);
  EXPECT_EQ(Packet(), 0);
}

TEST_F(RxRingTest, APacketSplitAcrossTheRingsEndComesOutWhole) {
  // Ten bytes fit before the end, so even the length field is split: three of its bytes before,
  // the last after.
  MoveTo(kRxRingSize - 10);
  const Bytes frame = Frame(40);
  Append(frame);
  const int n = Packet();
  ASSERT_EQ(n, 40 + 19);
  EXPECT_EQ(LastPacket(n), FromSecondSyn(frame));
}

TEST_F(RxRingTest, TheSyncPatternIsFoundWhereItStraddlesTheRingsEnd) {
  for (int offset : {1, 2}) {
    SCOPED_TRACE(offset);
    ring_.Reset();
    // With offset 1 only the first SYN lies before the end; with offset 2 both do and STX is at
    // index 0.
    MoveTo(kRxRingSize - offset - 3);
    Append(std::string("abc"));  // noise right before the end
    const Bytes frame = Frame(5);
    Append(frame);
    const int n = Packet();
    ASSERT_EQ(n, 5 + 19);
    EXPECT_EQ(LastPacket(n), FromSecondSyn(frame));
  }
}

TEST_F(RxRingTest, AHeaderWithoutItsBodyWaitsAndComesOutWholeLater) {
  const Bytes frame = Frame(1000);
  // Thirty bytes are the 15 up to the body and 15 of the body; PendingBody() still reports the
  // full 1000.
  Append(Bytes(frame.begin(), frame.begin() + 30));
  EXPECT_EQ(Packet(), 0);
  EXPECT_EQ(ring_.PendingBody(), 1000u);
  EXPECT_EQ(Packet(), 0);
  Append(Bytes(frame.begin() + 30, frame.end() - 1));
  EXPECT_EQ(Packet(), 0);
  Append(Bytes(frame.end() - 1, frame.end()));
  const int n = Packet();
  ASSERT_EQ(n, 1000 + 19);
  EXPECT_EQ(LastPacket(n), FromSecondSyn(frame));
  EXPECT_EQ(ring_.PendingBody(), 0u);
}

TEST_F(RxRingTest, AnImpossibleBodyLengthWaitsUntilTheOverflowRuleEmptiesTheRing) {
  // 0xFFFFFFF0 would wrap round to a tiny length in 32-bit arithmetic.
  for (std::uint32_t length : {0x7FFFFFFFu, 0xFFFFFFF0u, 400000u}) {
    SCOPED_TRACE(length);
    ring_.Reset();
    Bytes frame = Frame(0);
    // Overwrites the four length bytes in place. With 0xFFFFFFF0, adding the 19 bytes of framing
    // in 32 bits would give 3.
    frame[7] = static_cast<std::uint8_t>(length);
    frame[8] = static_cast<std::uint8_t>(length >> 8);
    frame[9] = static_cast<std::uint8_t>(length >> 16);
    frame[10] = static_cast<std::uint8_t>(length >> 24);
    Append(frame);
    EXPECT_EQ(Packet(), 0);
    int result = 0;
    // The bound makes a ring that never overflows fail the test instead of looping for ever.
    for (int chunk = 0; chunk < 40 && result == 0; ++chunk) {
      Append(Bytes(10000, 0x11));
      result = Packet();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ring_.Count(), 0);
    EXPECT_EQ(ring_.PendingBody(), 0u);
  }
}

TEST_F(RxRingTest, PacketsBackToBackComeOutOneByOne) {
  // Different fills and lengths would expose bytes of one frame leaking into the other; the sizes
  // are 2 + 19 and 7 + 19.
  const Bytes a = Frame(2, 0xAA), b = Frame(7, 0xBB);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  Append(both);
  int n = Packet();
  ASSERT_EQ(n, 21);
  EXPECT_EQ(LastPacket(n), FromSecondSyn(a));
  n = Packet();
  ASSERT_EQ(n, 26);
  EXPECT_EQ(LastPacket(n), FromSecondSyn(b));
}

}  // namespace
}  // namespace qv
