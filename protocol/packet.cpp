/*
 * Builds the frames sent to the device and checks and unpacks what comes back, with multi-byte
 * numbers stored least significant byte first. An outgoing body is laid out first, then wrapped in
 * a header and a closing ETX. For a received packet, ValidatePacket judges the framing, command
 * and header, while ParseSetupResponse checks the CRC inside a setup body before it unpacks the
 * fields. No state is kept between calls.
 */
#include "protocol/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/str_printf.h"

namespace qv {
namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The header fields from STX on: STX cmd rc seg(2) body(4) r_body(4) crc(4).
PacketHeader HeaderFromStx(const std::uint8_t* stx) {
  return {stx[1], stx[2], Get16(stx + 3), Get32(stx + 5), Get32(stx + 9), Get32(stx + 13)};
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Expects the body to be in place already, right after the header, and writes only around it. The
// frame must have room for header, body and ETX, as nothing here checks its size.
std::size_t FinishFrame(std::span<std::uint8_t> frame, std::uint8_t cmd, std::uint16_t seg,
                        std::uint32_t body_length, std::uint32_t r_body) {
  std::uint8_t* f = frame.data();
  f[0] = kPacketSyn;
  f[1] = kPacketSyn;
  f[2] = kPacketStx;
  f[3] = cmd;
  f[4] = PACKET_CMD_REQ;
  Put16(f + 5, seg);
  Put32(f + 7, body_length);
  Put32(f + 11, r_body);
  // The CRC covers the 13 bytes from STX through r_body (1 + 1 + 1 + 2 + 4 + 4). The SYNs stay out
  // of it, as does the body.
  Put32(f + 15, Crc32({f + 2, 13}));
  f[kTxHeaderSize + body_length] = kPacketEtx;
  return body_length + kFrameOverhead;
}

std::size_t BuildPacket(std::span<std::uint8_t> frame, std::uint8_t cmd, std::uint16_t seg,
                        std::span<const std::uint8_t> body, std::uint32_t r_body) {
  std::copy(body.begin(), body.end(), frame.begin() + kTxHeaderSize);
  return FinishFrame(frame, cmd, seg, static_cast<std::uint32_t>(body.size()), r_body);
}

// A sent frame starts with two SYNs, a received packet with one, hence the different offsets to
// STX here and in ReceivedHeader.
PacketHeader SentHeader(std::span<const std::uint8_t> frame) { return HeaderFromStx(frame.data() + 2); }

PacketHeader ReceivedHeader(std::span<const std::uint8_t> packet) {
  return HeaderFromStx(packet.data() + 1);
}

std::string HeaderLogLine(const PacketHeader& h) {
  return StrPrintf("cmd['%c'/'%x],Seg=%d,Body=%d,R_Body=%d,crc[0x%X]\n", h.cmd, h.rc, h.seg,
                   static_cast<int>(h.body), static_cast<int>(h.r_body), h.crc);
}

std::string_view ReasonText(std::uint8_t rc) {
  switch (rc) {
    case PACKET_CMD_REQ: return "PACKET_CMD_REQ received !!!";
    case RC_PARSING_ERROR: return "received data parsing error !!!";
    case RC_HEADER_CRC_ERROR: return "received header crc error !!!";
    case RC_UNCOMPRESS_ERROR: return "scp_uncompress error !!!";
    case RC_SYN_STX_ERROR: return "SYN/STX header error !!!";
    case RC_ETX_ERROR: return "ETX header error !!!";
    case RC_COMMAND_ERROR: return "command header error !!!";
    case RC_UNDEFINED_ERROR: return "undefined error !!!";
    case RC_SIZE_ERROR: return "RC_SIZE_ERROR received !!!";
    case RC_FLASH_ERASE_ERROR: return "RC_FLASH_ERASE_ERROR received !!!";
    case RC_FLASH_WRITE_ERROR: return "RC_FLASH_WRITE_ERROR received !!!";
    case RC_SEG_ERROR: return "RC_SEG_ERROR received !!!";
    case RC_TOTAL_SIZE_ERROR: return "RC_TOTAL_SIZE_ERROR received !!!";
    case RC_BLOCK_SIZE_ERROR: return "RC_BLOCK_SIZE_ERROR received !!!";
    case RC_SETUP_MODE_ERROR: return "RC_SETUP_MODE_ERROR received !!!";
    default: return "이상한 에러, 확인요망 !!!";
  }
}

// The 64-bit size travels as two 32-bit halves, low half first: 0x100000002 gives 02 00 00 00 01
// 00 00 00 from b[5] on. The last four bytes are the CRC of the 13 before them.
std::array<std::uint8_t, 17> SetupBody(std::uint8_t mode, std::uint64_t area_size) {
  std::array<std::uint8_t, 17> b{};
  b[0] = mode;
  Put32(&b[1], kTransferSegmentSize);
  Put32(&b[5], static_cast<std::uint32_t>(area_size));
  Put32(&b[9], static_cast<std::uint32_t>(area_size >> 32));
  Put32(&b[13], Crc32({b.data(), 13}));
  return b;
}

// Takes seven bytes. The masks keep each field to the width it has in the packed form that
// UnpackPackedTime reads; the year 2024 (0x07E8) is stored as E8 07.
void PutBuildTime(std::uint8_t* out, const BuildTime& t) {
  Put16(out, static_cast<std::uint16_t>(t.year & 0x3FFF));
  out[2] = t.month & 0x0F;
  out[3] = t.day & 0x1F;
  out[4] = t.hour & 0x1F;
  out[5] = t.minute & 0x3F;
  out[6] = t.second & 0x3F;
}

// Two records of 16 text bytes and 7 time bytes, then the CRC of those 46. Longer text is cut at
// 16 bytes, shorter text is padded with zeros, and a full 16 leaves no terminator.
std::array<std::uint8_t, 50> FinishBody(std::span<const std::uint8_t> text_a, const BuildTime& a,
                                        std::span<const std::uint8_t> text_b, const BuildTime& b) {
  std::array<std::uint8_t, 50> body{};
  std::copy_n(text_a.begin(), std::min<std::size_t>(16, text_a.size()), body.begin());
  PutBuildTime(&body[16], a);
  std::copy_n(text_b.begin(), std::min<std::size_t>(16, text_b.size()), body.begin() + 23);
  PutBuildTime(&body[39], b);
  Put32(&body[46], Crc32({body.data(), 46}));
  return body;
}

// The five bytes form a 40-bit number, lowest byte first, holding from bit 0 up: year 14 bits,
// month 4, day 5, hour 5, minute 6, second 6. E8 C7 3C 00 00 is 0x3CC7E8, which gives year 2024,
// month 3, day 15, at midnight.
BuildTime UnpackPackedTime(std::span<const std::uint8_t, 5> packed) {
  std::uint64_t p = 0;
  for (int i = 4; i >= 0; --i) p = p << 8 | packed[static_cast<std::size_t>(i)];
  return {static_cast<std::uint16_t>(p & 0x3FFF),        static_cast<std::uint8_t>((p >> 14) & 0xF),
          static_cast<std::uint8_t>((p >> 18) & 0x1F),   static_cast<std::uint8_t>((p >> 23) & 0x1F),
          static_cast<std::uint8_t>((p >> 28) & 0x3F),   static_cast<std::uint8_t>((p >> 34) & 0x3F)};
}

// The first failed check decides the result. Command and rc are judged before the header CRC, so
// damage in either of them can show up as a command or reason error instead of a CRC error.
std::uint8_t ValidatePacket(std::span<const std::uint8_t> packet, const LogWriter& log) {
  if (packet.size() < kRxHeaderSize + 1) return RC_PARSING_ERROR;
  const PacketHeader h = ReceivedHeader(packet);
  log.WriteLog(HeaderLogLine(h), LOG_RX, kBlue);
  if (h.rc != RC_OK) {
    log.WriteLog(StrPrintf("Reason = %s\r\n", std::string(ReasonText(h.rc)).c_str()), LOG_NOTE,
                 kRed);
  }

  // Either byte wrong makes the packet corrupt, although the framing delivers only
  // packets found by SYN SYN STX.
  if (packet[0] != kPacketSyn || packet[1] != kPacketStx) return RC_SYN_STX_ERROR;

  switch (h.cmd) {
    case 'D':
      if (h.rc != PACKET_CMD_REQ) return RC_COMMAND_ERROR;
      break;
    case CMD_SETUP:
    case CMD_WRITE:
      return RC_COMMAND_ERROR;
    case 'd':
    case RSP_FINISH:
      if (h.rc != RC_OK) return RC_COMMAND_ERROR;
      break;
    case RSP_SETUP:
    case RSP_WRITE:
      if (h.rc == 0) return RC_UNDEFINED_ERROR;
      // The device's own reason for refusing is passed on to the caller unchanged.
      if (h.rc != RC_OK) return h.rc;
      break;
    default:
      return RC_UNDEFINED_ERROR;
  }

  if (Crc32(packet.subspan(1, 13)) != h.crc) return RC_HEADER_CRC_ERROR;
  // Added in 64 bits so that a body length near 2^32 cannot wrap round to a small index. The bound
  // is tested before the byte is read, and bytes after the ETX are accepted.
  const std::uint64_t etx = kRxHeaderSize + std::uint64_t{h.body};
  if (etx >= packet.size() || packet[etx] != kPacketEtx) return RC_ETX_ERROR;
  return RC_OK;
}

bool ParseSetupResponse(std::span<const std::uint8_t> body, bool handset_bsp_valid,
                        SetupResponse& out) {
  // The size test must come first, since the CRC and every offset below rely on 111 bytes: 1 + 64
  // + 5 + 16 + 5 + 16 = 107, plus 4 of CRC. On failure `out` is left untouched.
  if (body.size() < 111 || Crc32(body.first(107)) != Get32(&body[107])) return false;
  out.mode = body[0];
  std::copy_n(&body[1], 64, out.bsp.begin());
  out.bsp_time = UnpackPackedTime(std::span<const std::uint8_t, 5>(&body[65], 5));
  std::copy_n(&body[70], 16, out.tet.begin());
  out.tet_time = UnpackPackedTime(std::span<const std::uint8_t, 5>(&body[86], 5));
  std::copy_n(&body[91], 16, out.further.begin());
  out.crc = Get32(&body[107]);
  // A time is kept only when its source counts as valid; otherwise it is reset to an empty
  // BuildTime, while the text beside it stays as received.
  if (!(out.tet[0] == 'Z' && out.tet[1] == 'R' && out.tet[2] == 'T')) out.tet_time = {};
  if (!handset_bsp_valid) out.bsp_time = {};
  return true;
}

}  // namespace qv
