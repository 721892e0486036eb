// The download protocol's frames, as pure functions over bytes.
//
// On the wire: SYN SYN STX cmd rc seg(2) body(4) r_body(4) crc(4) <body> ETX, all
// little-endian, the header CRC over STX … r_body. Received packets arrive without
// their first SYN byte (the serial port hands them over from the second one).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "log/log_writer.h"

namespace qv {

inline constexpr std::uint8_t kPacketSyn = 0x96;
inline constexpr std::uint8_t kPacketStx = 0x82;
inline constexpr std::uint8_t kPacketEtx = 0x83;
inline constexpr std::size_t kTxHeaderSize = 19;  // sent frames, from the first SYN
inline constexpr std::size_t kRxHeaderSize = 18;  // received packets, from the second SYN
inline constexpr std::size_t kFrameOverhead = 20;
inline constexpr std::size_t kBodyCapacity = 131072;
inline constexpr std::uint32_t kTransferSegmentSize = 65536;

inline constexpr std::uint8_t CMD_SETUP = 'S';
inline constexpr std::uint8_t CMD_WRITE = 'W';
inline constexpr std::uint8_t CMD_FINISH = 'F';
inline constexpr std::uint8_t RSP_SETUP = 's';
inline constexpr std::uint8_t RSP_WRITE = 'w';
inline constexpr std::uint8_t RSP_FINISH = 'f';

inline constexpr std::uint8_t PACKET_CMD_REQ = 0xB0;
inline constexpr std::uint8_t RC_OK = 0xC0;
inline constexpr std::uint8_t RC_PARSING_ERROR = 0xC1;
inline constexpr std::uint8_t RC_HEADER_CRC_ERROR = 0xC2;
inline constexpr std::uint8_t RC_UNCOMPRESS_ERROR = 0xC3;
inline constexpr std::uint8_t RC_SYN_STX_ERROR = 0xC4;
inline constexpr std::uint8_t RC_ETX_ERROR = 0xC5;
inline constexpr std::uint8_t RC_COMMAND_ERROR = 0xC6;
inline constexpr std::uint8_t RC_UNDEFINED_ERROR = 0xC7;
inline constexpr std::uint8_t RC_SIZE_ERROR = 0xC8;
inline constexpr std::uint8_t RC_FLASH_ERASE_ERROR = 0xC9;
inline constexpr std::uint8_t RC_FLASH_WRITE_ERROR = 0xCA;
inline constexpr std::uint8_t RC_SEG_ERROR = 0xCB;
inline constexpr std::uint8_t RC_TOTAL_SIZE_ERROR = 0xCD;
inline constexpr std::uint8_t RC_BLOCK_SIZE_ERROR = 0xCE;
inline constexpr std::uint8_t RC_SETUP_MODE_ERROR = 0xCF;

struct PacketHeader {
  std::uint8_t cmd = 0;
  std::uint8_t rc = 0;
  std::uint16_t seg = 0;
  std::uint32_t body = 0;
  std::uint32_t r_body = 0;
  std::uint32_t crc = 0;
};

struct BuildTime {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const BuildTime&) const = default;
};

struct SetupResponse {
  std::uint8_t mode = 0;
  std::array<std::uint8_t, 64> bsp{};
  BuildTime bsp_time;
  std::array<std::uint8_t, 16> tet{};
  BuildTime tet_time;
  std::array<std::uint8_t, 16> further{};
  std::uint32_t crc = 0;
};

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// Writes the header of a request into frame[0..18] and the ETX after `body_length`
// body bytes, which the caller has already put at frame[19…]. Returns the frame's
// length. `frame` must hold body_length + 20 bytes.
std::size_t FinishFrame(std::span<std::uint8_t> frame, std::uint8_t cmd, std::uint16_t seg,
                        std::uint32_t body_length, std::uint32_t r_body);
// A whole request: header, a copy of `body`, ETX.
std::size_t BuildPacket(std::span<std::uint8_t> frame, std::uint8_t cmd, std::uint16_t seg,
                        std::span<const std::uint8_t> body, std::uint32_t r_body);

// The header of a sent frame (from its first SYN) or of a received packet (from its
// second SYN).
PacketHeader SentHeader(std::span<const std::uint8_t> frame);
PacketHeader ReceivedHeader(std::span<const std::uint8_t> packet);

// "cmd['W'/'b0],Seg=3,Body=1234,R_Body=65536,crc[0x1A2B3C4D]\n"
std::string HeaderLogLine(const PacketHeader& h);
// The reason logged for a response code other than RC_OK.
std::string_view ReasonText(std::uint8_t rc);

// The bodies of the requests.
std::array<std::uint8_t, 17> SetupBody(std::uint8_t mode, std::uint64_t area_size);
std::array<std::uint8_t, 50> FinishBody(std::span<const std::uint8_t> text_a, const BuildTime& a,
                                        std::span<const std::uint8_t> text_b, const BuildTime& b);
void PutBuildTime(std::uint8_t* out, const BuildTime& t);
BuildTime UnpackPackedTime(std::span<const std::uint8_t, 5> packed);

// The checks of a received packet: the header is logged (and the reason of an error
// code), then SYN/STX, command and code, header CRC and ETX are checked in that order.
// Returns RC_OK or the first failure's code.
std::uint8_t ValidatePacket(std::span<const std::uint8_t> packet, const LogWriter& log);

// The body of a setup response; false when its CRC does not match. Without a "ZRT"
// stack text the stack time reads as zero; without a handset bootloader version that
// parsed, the bootloader time does.
bool ParseSetupResponse(std::span<const std::uint8_t> body, bool handset_bsp_valid,
                        SetupResponse& out);

}  // namespace qv
