/*
 * Pins the wire format down to single bytes, in both directions. The building tests compare setup
 * and finish bodies and a whole frame with hexadecimal dumps; the parsing tests feed bodies and
 * frames made by ScriptedHandset to ParseSetupResponse and ValidatePacket. The dumps show the
 * frame: a lead byte, SYN/STX, command, code, sequence number, lengths, a header CRC, the body and
 * an ETX. The validation tests also read the recorded log, since ValidatePacket reports through it
 * as well as by its result.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include "support/recording_log.h"
#include "support/scripted_handset.h"

namespace qv {
namespace {

using test::Bytes;
using test::ScriptedHandset;

// Turns a dump into bytes. Digits must come in pairs, because the pointer moves two characters at
// a time; blanks between pairs are optional, and std::stoi throws on a pair that does not start
// with a hexadecimal digit.
Bytes Hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p != '\0';) {
    while (*p == ' ') ++p;
    // Trailing blanks leave the pointer on the terminator, which must not be read as a digit pair.
    if (*p == '\0') break;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

TEST(Packet, SetupRequestForAnAreaOf0x1234567Bytes) {
  const auto body = SetupBody(1, 0x1234567);
  EXPECT_EQ(Bytes(body.begin(), body.end()), Hex("01 00 00 01 00 67 45 23 01 00 00 00 00 6d 59 65 4d"));
  // The buffer is larger than the packet on purpose: the length has to come from the return value,
  // 19 bytes up to the end of the header CRC, 17 of body and 1 ETX. The buffer is cut to that
  // before comparing.
  Bytes frame(37 + 10);
  ASSERT_EQ(BuildPacket(frame, CMD_SETUP, 0, body, 17), 37u);
  frame.resize(37);
  EXPECT_EQ(frame, Hex("96 96 82 53 b0 00 00 11 00 00 00 11 00 00 00 ee 21 98 83 01 00 00 01 00 "
                       "67 45 23 01 00 00 00 00 6d 59 65 4d 83"));
  // A size beyond 32 bits goes into the high half.
  const auto big = SetupBody(0, 0x123456789ull);
  // The size is a little-endian 64-bit field at offset 5, so 0x123456789 gives 89 67 45 23 in the
  // low half and 01 00 00 00 in the high half.
  EXPECT_EQ(Bytes(big.begin() + 5, big.begin() + 13), Hex("89 67 45 23 01 00 00 00"));
}

TEST(Packet, AnEmptyWriteResponseIsTwentyBytes) {
  const Bytes frame = ScriptedHandset::Response(RSP_WRITE, RC_OK, 3);
  // With no body the ETX follows the header CRC directly: 19 + 1 = 20. The 03 at index 5 is the
  // sequence number passed in.
  EXPECT_EQ(frame, Hex("96 96 82 77 c0 03 00 00 00 00 00 00 00 00 00 d6 29 0e d5 83"));
}

TEST(Packet, FinishBodyAndTimes) {
  // Both texts are exactly 16 characters, filling their fields. Each is followed by a 7-byte time
  // with a little-endian year: dd 07 is 0x07dd, or 2013, then month, day, hour, minute and second
  // take one byte each. Four more bytes close the body: 16 + 7 + 16 + 7 + 4 = 50.
  const std::string a = "S8MAAZ01234 V2.1", b = "QV_SOC_TYPE_MRL_";
  const auto body = FinishBody({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                               {2013, 7, 9, 14, 5, 9},
                               {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()},
                               {2026, 12, 16, 9, 30, 59});
  EXPECT_EQ(Bytes(body.begin(), body.end()),
            Hex("53 38 4d 41 41 5a 30 31 32 33 34 20 56 32 2e 31 dd 07 07 09 0e 05 09 51 56 5f "
                "53 4f 43 5f 54 59 50 45 5f 4d 52 4c 5f ea 07 0c 10 09 1e 3b 0b c5 b9 0c"));
}

TEST(Packet, PackedTimeUnpacks) {
  // Read as a little-endian number this is 0xebbbf487e8. From the lowest bit up it holds the year
  // in 14 bits, month in 4, day in 5, hour in 5, minute in 6 and second in 6, 40 in all. The low
  // 14 bits are 0x7e8, or 2024, and the top 6 are 0xeb >> 2 = 58.
  const Bytes packed = Hex("e8 87 f4 bb eb");  // 2024-02-29 23:59:58
  EXPECT_EQ(UnpackPackedTime(std::span<const std::uint8_t, 5>(packed.data(), 5)),
            (BuildTime{2024, 2, 29, 23, 59, 58}));
}

TEST(Packet, SetupResponseTimesDependOnTheTexts) {
  Bytes body = ScriptedHandset::SetupResponseBody(1);
  SetupResponse r;
  ASSERT_TRUE(ParseSetupResponse(body, true, r));
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.bsp_time, (BuildTime{2012, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r.tet_time, (BuildTime{2011, 10, 21, 22, 33, 44}));
  // The same r is parsed into again, so the time left by the first call must be cleared and not
  // merely skipped.
  ASSERT_TRUE(ParseSetupResponse(body, false, r));
  EXPECT_EQ(r.bsp_time, BuildTime{});  // the handset's bootloader version did not parse

  body[70] = 'X';  // a stack text that is not "ZRT…": kept, but its time reads as zero
  // The CRC covers the first 107 bytes and follows them, low byte first. It is renewed here so
  // that the changed text reaches the time parsing instead of being refused as damage.
  const std::uint32_t crc = Crc32({body.data(), 107});
  for (int i = 0; i < 4; ++i) body[107 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  ASSERT_TRUE(ParseSetupResponse(body, true, r));
  EXPECT_EQ(r.tet[0], 'X');
  EXPECT_EQ(r.tet_time, BuildTime{});

  // This time the CRC is left stale, so a single flipped bit must make the parse fail.
  body[5] ^= 1;
  EXPECT_FALSE(ParseSetupResponse(body, true, r));
}

TEST(ValidateTest, CommandsAndCodes) {
  test::RecordingLog log;
  // The command decides how a code is read. For 's' and 'w' an error code passes through, even the
  // unlisted 0xCC on 'w', while 0 becomes RC_UNDEFINED_ERROR. For 'f' an error code turns into
  // RC_COMMAND_ERROR, and 'D' accepts PACKET_CMD_REQ but not RC_OK.
  struct Case {
    std::uint8_t cmd, rc, expected;
  } cases[] = {
      {'s', RC_OK, RC_OK},          {'s', 0, RC_UNDEFINED_ERROR},      {'s', RC_SEG_ERROR, RC_SEG_ERROR},
      {'w', RC_OK, RC_OK},          {'w', 0, RC_UNDEFINED_ERROR},      {'w', RC_FLASH_WRITE_ERROR, RC_FLASH_WRITE_ERROR},
      {'w', 0xCC, 0xCC},            {'f', RC_OK, RC_OK},               {'f', RC_SEG_ERROR, RC_COMMAND_ERROR},
      {'d', RC_OK, RC_OK},          {'d', PACKET_CMD_REQ, RC_COMMAND_ERROR},
      {'D', PACKET_CMD_REQ, RC_OK}, {'D', RC_OK, RC_COMMAND_ERROR},
      {'S', PACKET_CMD_REQ, RC_COMMAND_ERROR}, {'W', RC_OK, RC_COMMAND_ERROR},
      {'F', RC_OK, RC_UNDEFINED_ERROR}, {'x', RC_OK, RC_UNDEFINED_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.cmd)) + " rc " + std::to_string(c.rc));
    // The frame is well formed, so the result depends on the command and code alone.
    // ValidatePacket expects the span to start at SYN, hence the dropped lead byte.
    const Bytes frame = ScriptedHandset::Response(c.cmd, c.rc, 0, {1, 2, 3});
    EXPECT_EQ(ValidatePacket(std::span(frame).subspan(1), log), c.expected);
  }
}

TEST(ValidateTest, FramingChecksInOrder) {
  test::RecordingLog log;
  const Bytes good = ScriptedHandset::Response('w', RC_OK, 7, {9, 9});
  ASSERT_EQ(good.size(), 22u);
  // The frame is 22 bytes long with its 2-byte body, so the ETX sits at index 21. Indexes here
  // count from the lead byte, one more than in the span ValidatePacket sees.
  constexpr std::size_t kEtx = 21;
  // Takes the frame by value, so each check works on a copy of its own.
  auto check = [&](Bytes frame) { return ValidatePacket(std::span(frame).subspan(1), log); };

  Bytes bad_crc = good;
  // Index 15 is the first byte of the header CRC; the header fields themselves stay intact.
  bad_crc[15] ^= 0xFF;
  bad_crc[kEtx] = 0x00;  // the ETX is wrong too, but the header CRC is checked first
  EXPECT_EQ(check(bad_crc), RC_HEADER_CRC_ERROR);

  Bytes bad_etx = good;
  bad_etx[kEtx] = 0x00;
  EXPECT_EQ(check(bad_etx), RC_ETX_ERROR);

  for (std::size_t at : {1u, 2u}) {  // either byte of SYN/STX
    Bytes frame = good;
    frame[at] = 0x00;
    EXPECT_EQ(check(frame), RC_SYN_STX_ERROR);
  }
  EXPECT_EQ(check(good), RC_OK);
}

TEST(ValidateTest, HeadersAreLoggedAndErrorCodesExplained) {
  test::RecordingLog log;
  // Neither code has a text of its own, so both must end in the same fallback reason. Each frame
  // adds exactly two lines, the header and then the reason.
  for (std::uint8_t rc : {std::uint8_t{0xCC}, std::uint8_t{0xB5}}) {
    const std::size_t before = log.Size();
    const Bytes frame = ScriptedHandset::Response('w', rc, 2);
    ValidatePacket(std::span(frame).subspan(1), log);
    const auto& lines = log.lines();
    ASSERT_EQ(lines.size(), before + 2);
    // The header as a received line.
    EXPECT_TRUE(lines[before].text.starts_with("cmd['w'/'"));
    EXPECT_EQ(lines[before].level, LOG_RX);
    EXPECT_EQ(lines[before].colour, kBlue);
    EXPECT_EQ(lines[before + 1].text, "Reason = 이상한 에러, 확인요망 !!!\r\n");
    EXPECT_EQ(lines[before + 1].colour, kRed);
  }
  const std::size_t before = log.Size();
  // A code with a text of its own is explained by name instead of by the fallback.
  const Bytes seg_error = ScriptedHandset::Response('w', RC_SEG_ERROR, 2);
  ValidatePacket(std::span(seg_error).subspan(1), log);
  EXPECT_EQ(log.lines().at(before + 1).text, "Reason = RC_SEG_ERROR received !!!\r\n");
}

}  // namespace
}  // namespace qv
