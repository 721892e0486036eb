#include "protocol/transfer_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string_view>

#include "log/log_levels.h"
#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"
#include "support/fake_transfer_host.h"
#include "support/image_builder.h"
#include "support/recording_log.h"

namespace qv {
namespace {

using test::Bytes;
using test::FakeTransferHost;
using test::ScriptedHandset;

Bytes Area(std::size_t size) {
  Bytes area(size);
  std::uint32_t x = 99;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525 + 1013904223;
    // Partly compressible, like firmware.
    area[i] = (i / 4096) % 3 == 0 ? static_cast<std::uint8_t>(i / 4096) : static_cast<std::uint8_t>(x >> 24);
  }
  return area;
}

// A sent frame's header as the log shows it, read from the frame's bytes.
std::string HeaderLine(const Bytes& f) {
  auto le = [&f](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | f[at + static_cast<std::size_t>(i)];
    return v;
  };
  return StrPrintf("cmd['%c'/'%x],Seg=%u,Body=%u,R_Body=%u,crc[0x%X]\n", f[3], f[4], le(5, 2),
                   le(7, 4), le(11, 4), le(15, 4));
}

// One transfer's world: the engine, the session around it with its scripted handset,
// and its log.
struct Rig {
  Rig() { engine.SetTimeSource([] { return LocalTime{2013, 7, 9, 14, 5, 9, 0}; }); }

  // The transfer as the AT dialogue hands it over (the handset's BSP text known),
  // run until the session has ended or nothing is left to happen.
  void Transfer(const Bytes& area, int with_bootloader = 0, int baud = 460800) {
    image.data.reset(new std::uint8_t[area.size() + 1]);
    std::memcpy(image.data.get(), area.data(), area.size());
    image.length = image.send_length = area.size();
    image.with_bootloader = with_bootloader;
    update_segment_count(image);
    host.baud = baud;
    start_ms = host.clock.NowMs();
    engine.SendSetup({&image, true, "QV_SOC_TYPE_MRL_NORMAL_V1.2.3"});
    host.Run(engine);
  }
  std::string Commands() const {
    std::string s;
    for (const auto& r : host.handset.requests) s += static_cast<char>(r.header.cmd);
    return s;
  }
  std::vector<int> WriteSegments() const {
    std::vector<int> segs;
    for (const auto& r : host.handset.requests) {
      if (r.header.cmd == CMD_WRITE) segs.push_back(r.header.seg);
    }
    return segs;
  }
  // The engine ended the session once, with this string, and armed nothing after.
  void ExpectEnded(int string) const {
    ASSERT_EQ(host.ends.size(), 1u);
    EXPECT_EQ(host.ends[0].string, string);
    EXPECT_EQ(host.ArmedTimers(), 0u);
  }

  FakeTransferHost host;
  test::RecordingLog log;
  TransferEngine engine{host, log};
  image_buffer_s image;
  std::int64_t start_ms = 0;
};

TEST(EngineTest, ThreeFullSegmentsThenTheFinish) {
  Rig rig;
  const Bytes area = Area(3 * 65536);
  rig.Transfer(area);
  EXPECT_EQ(rig.Commands(), "SWWWF");
  for (const auto& r : rig.host.handset.requests) {
    if (r.header.cmd == CMD_WRITE) {
      EXPECT_EQ(r.header.r_body, 65536u);
    }
  }
  EXPECT_EQ(rig.host.handset.flash, area);
  // Each body is its segment as zlib compresses it at its default level, 6: the handset
  // inflates whatever it gets, so only these bytes show the level.
  for (const auto& r : rig.host.handset.requests) {
    if (r.header.cmd != CMD_WRITE) continue;
    Bytes deflated(compressBound(65536));
    uLongf n = deflated.size();
    ASSERT_EQ(compress2(deflated.data(), &n, area.data() + r.header.seg * 65536, 65536, 6), Z_OK);
    deflated.resize(n);
    EXPECT_EQ(r.body, deflated) << "segment " << r.header.seg;
  }
  // Every frame is logged with its header as it went out, in brown.
  std::vector<std::string> logged, sent;
  for (const auto& line : rig.log.lines()) {
    if (line.level != LOG_TX) continue;
    EXPECT_EQ(line.colour, kBrown);
    logged.push_back(line.text);
  }
  for (const Bytes& frame : rig.host.frames) sent.push_back(HeaderLine(frame));
  EXPECT_EQ(logged, sent);
  rig.ExpectEnded(0);
  std::vector<test::MainMessage> expected = {
      {WM_USER_PROG_SETUP, 3, UPGRADE_PART, false}, {WM_USER_PROG_PROC, 0, 1, false},
      {WM_USER_PROG_PROC, 0, 2, false},             {WM_USER_PROG_PROC, 0, 3, false},
      {WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, false}};
  EXPECT_EQ(rig.host.messages, expected);
  // The session ended after the last progress, before the completion.
  EXPECT_EQ(rig.host.ends[0].after_messages, 4u);
  EXPECT_TRUE(rig.log.Logged("Finish response received"));
  EXPECT_TRUE(rig.log.Logged("FINISH!!!"));
  EXPECT_EQ(rig.host.back_to_lines, 1);

  const TransferStats& stats = rig.engine.stats();
  EXPECT_EQ(stats.segment_count, 3);
  EXPECT_EQ(stats.segments_sent, 3);
  EXPECT_EQ(stats.retransmissions, 0);
  EXPECT_EQ(stats.bytes_on_wire,
            std::accumulate(rig.host.frames.begin(), rig.host.frames.end(), std::uint64_t{0},
                            [](std::uint64_t n, const Bytes& f) { return n + f.size(); }));
}

TEST(EngineTest, OneByteMoreIsASecondSegmentOfOneByte) {
  Rig rig;
  const Bytes area = Area(65537);
  rig.Transfer(area);
  EXPECT_EQ(rig.Commands(), "SWWF");
  EXPECT_EQ(rig.host.handset.requests[2].header.r_body, 1u);
  EXPECT_EQ(rig.host.handset.flash, area);
  rig.ExpectEnded(0);
}

TEST(EngineTest, AMebibyteRoundTripsByteForByte) {
  Rig rig;
  const Bytes area = Area(1 << 20);
  rig.Transfer(area, 1);
  EXPECT_EQ(rig.WriteSegments().size(), 16u);
  EXPECT_EQ(rig.host.handset.flash, area);
  rig.ExpectEnded(0);
}

// A request that is never answered is sent six times, one response period apart, and
// the session fails one period after the sixth. Each request has its own timer.
TEST(EngineTest, AnUnansweredRequestIsSentSixTimesThenTheSessionFails) {
  const struct Case {
    const char* name;
    std::uint8_t silent_to;
    int baud;
    std::string commands;  // the whole exchange; the last six are the unanswered ones
    UINT timer;
    std::int64_t period_ms;
    std::string full;
  } cases[] = {
      {"setup", CMD_SETUP, 460800, "SSSSSS", IDT_SETUP_RESPONSE, 30000,
       "reTransmission count Full = [5], segment:0"},
      {"second write", CMD_WRITE, 460800, "SWWWWWWW", IDT_WRITE_RESPONSE, 10000,
       "reTransmission count Full = [5], segment:1"},
      {"second write, slow line", CMD_WRITE, 115200, "SWWWWWWW", IDT_WRITE_RESPONSE, 40000,
       "reTransmission count Full = [5], segment:1"},
      {"finish", CMD_FINISH, 460800, "SWWFFFFFF", IDT_FINISH_RESPONSE, 30000,
       "reTransmission count Full = [5], segment:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.handset.policy = [&c](const ScriptedHandset::Request& r,
                                   ScriptedHandset& h) -> std::optional<Bytes> {
      if (r.header.cmd == c.silent_to && (r.header.cmd != CMD_WRITE || r.header.seg == 1)) {
        return std::nullopt;
      }
      return h.Accept(r);
    };
    rig.Transfer(Area(2 * 65536), 0, c.baud);
    const auto& requests = rig.host.handset.requests;
    ASSERT_EQ(rig.Commands(), c.commands);
    const std::size_t first = c.commands.size() - 6;
    // The answered requests before it took no time on the virtual clock.
    const std::int64_t first_ms = requests[first].at_ms;
    EXPECT_EQ(first_ms, rig.start_ms);
    for (std::size_t i = first; i < c.commands.size(); ++i) {
      EXPECT_EQ(requests[i].at_ms - first_ms, static_cast<std::int64_t>(i - first) * c.period_ms);
      EXPECT_EQ(requests[i].body, requests[first].body);
      EXPECT_EQ(rig.host.timers_set[i], (FakeTransferHost::Timer{c.timer, c.period_ms}));
    }
    EXPECT_EQ(rig.host.clock.NowMs() - first_ms, 6 * c.period_ms);
    EXPECT_TRUE(rig.log.Logged(c.full));
    // Each retransmission first drops what was received of the failed exchange.
    EXPECT_EQ(rig.host.discards, 5);
    EXPECT_EQ(rig.engine.stats().retransmissions, 5);
    rig.ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
  }
}

// A segment that is never accepted is sent once and then five times more, whether its
// responses arrive damaged or the handset keeps naming it in RC_SEG_ERROR.
TEST(EngineTest, SixBadResponsesInARowEndTheSession) {
  const struct Case {
    const char* name;
    Bytes (*response)(std::uint16_t seg);
  } cases[] = {
      {"bad header CRC",
       [](std::uint16_t seg) {
         Bytes bad = ScriptedHandset::Response(RSP_WRITE, RC_OK, seg);
         bad[15] ^= 0xFF;  // header CRC
         return bad;
       }},
      {"RC_SEG_ERROR for the segment sent",
       [](std::uint16_t seg) { return ScriptedHandset::Response(RSP_WRITE, RC_SEG_ERROR, seg); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.host.handset.policy = [&c](const ScriptedHandset::Request& r,
                                   ScriptedHandset& h) -> std::optional<Bytes> {
      if (r.header.cmd != CMD_WRITE) return h.Accept(r);
      return c.response(r.header.seg);
    };
    rig.Transfer(Area(2 * 65536));
    EXPECT_EQ(rig.Commands(), "SWWWWWW");
    EXPECT_EQ(rig.WriteSegments(), std::vector<int>(6, 0));
    // Each retransmission resends the same frame, unchanged.
    for (std::size_t i = 2; i < rig.host.frames.size(); ++i) {
      EXPECT_EQ(rig.host.frames[i], rig.host.frames[1]);
    }
    rig.ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
  }
}

// The budget of five is for one exchange: an accepted segment gives it back whole, so
// bad responses spread over a long transfer never add up to its end.
TEST(EngineTest, BadResponsesSpreadOverATransferDoNotAddUp) {
  Rig rig;
  int responses = 0;
  rig.host.handset.policy = [&](const ScriptedHandset::Request& r,
                                ScriptedHandset& h) -> std::optional<Bytes> {
    std::optional<Bytes> answer = h.Accept(r);
    if (++responses % 2 == 0 && answer) (*answer)[15] ^= 0x40;  // a bit flipped on the line
    return answer;
  };
  const Bytes area = Area(40 * 65536);
  rig.Transfer(area);
  EXPECT_EQ(rig.host.handset.flash, area);
  EXPECT_EQ(rig.engine.stats().retransmissions, 41);
  rig.ExpectEnded(0);
}

TEST(EngineTest, ASegmentErrorRestartsFromTheSegmentTheHandsetNames) {
  Rig rig;
  bool told = false;
  rig.host.handset.policy = [&](const ScriptedHandset::Request& r,
                                ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_WRITE && r.header.seg == 7 && !told) {
      told = true;
      return ScriptedHandset::Response(RSP_WRITE, RC_SEG_ERROR, 3);
    }
    return h.Accept(r);
  };
  const Bytes area = Area(10 * 65536);
  rig.Transfer(area);
  EXPECT_EQ(rig.WriteSegments(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rig.host.handset.flash, area);
  rig.ExpectEnded(0);
}

TEST(EngineTest, ASegmentBeyondTheImageEndsTheSession) {
  Rig rig;
  rig.host.handset.policy = [](const ScriptedHandset::Request& r,
                               ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_WRITE) return ScriptedHandset::Response(RSP_WRITE, RC_SEG_ERROR, 99);
    return h.Accept(r);
  };
  rig.Transfer(Area(3 * 65536));
  EXPECT_TRUE(rig.log.Logged("FAIL - cause OVERFLOW segment number"));
  EXPECT_EQ(rig.Commands(), "SW");
  rig.ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
}

TEST(EngineTest, AFinishErrorResendsTheFinish) {
  Rig rig;
  int finishes = 0;
  rig.host.handset.policy = [&](const ScriptedHandset::Request& r,
                                ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_FINISH && finishes++ == 0) {
      return ScriptedHandset::Response(RSP_FINISH, RC_FLASH_WRITE_ERROR, 0);
    }
    return h.Accept(r);
  };
  rig.Transfer(Area(65536));
  EXPECT_EQ(rig.Commands(), "SWFF");
  EXPECT_EQ(rig.host.handset.requests[2].body, rig.host.handset.requests[3].body);
  rig.ExpectEnded(0);
}

TEST(EngineTest, AWrongModeEchoEndsTheSessionQuietly) {
  Rig rig;
  rig.host.handset.policy = [](const ScriptedHandset::Request& r,
                               ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_SETUP) {
      return ScriptedHandset::Response(RSP_SETUP, RC_OK, 0, ScriptedHandset::SetupResponseBody(1));
    }
    return h.Accept(r);
  };
  rig.Transfer(Area(65536), 0);
  EXPECT_EQ(rig.Commands(), "S");
  EXPECT_TRUE(rig.log.Logged("setup response에서 잘못된 mode 값이 왔다!!"));
  rig.ExpectEnded(0);
  EXPECT_TRUE(rig.host.messages.empty());
}

TEST(EngineTest, ASetupResponseWithABadBodyIsAnsweredWithTheSetupAgain) {
  Rig rig;
  int setups = 0;
  rig.host.handset.policy = [&](const ScriptedHandset::Request& r,
                                ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_SETUP && setups++ == 0) {
      Bytes body = ScriptedHandset::SetupResponseBody(0);
      body[3] ^= 1;
      return ScriptedHandset::Response(RSP_SETUP, RC_OK, 0, body);
    }
    return h.Accept(r);
  };
  rig.Transfer(Area(65536));
  EXPECT_EQ(rig.Commands(), "SSWF");
  rig.ExpectEnded(0);
}

// One version text with its time from each side: the local clock reads 2013-07-09
// 14:05:09, the handset's bootloader was built 2012-03-04 05:06:07 and its stack
// 2011-10-21 22:33:44, so a time taken from the wrong side shows in the bytes.
TEST(EngineTest, TheFinishBodyFollowsTheEchoedMode) {
  using namespace std::string_view_literals;
  const struct Case {
    int mode;
    std::string_view body;
  } cases[] = {
      {1,
       "S8MAAZ01234 V2.1"              // the handset's bootloader text, first 16 bytes
       "\xDC\x07\x03\x04\x05\x06\x07"  // its build time
       "QV_SOC_TYPE_MRL_"              // the image's stack text, first 16 bytes
       "\xDD\x07\x07\x09\x0E\x05\x09"  // the local time
       "\x47\x52\x49\x58"sv},          // CRC-32 of the 46 bytes before
      {0,
       "QV_SOC_TYPE_MRL_"              // the image's stack text, first 16 bytes
       "\xDD\x07\x07\x09\x0E\x05\x09"  // the local time
       "ZRT_STACK_1.2.3_"              // the handset's stack text
       "\xDB\x07\x0A\x15\x16\x21\x2C"  // its build time
       "\xD7\x66\x79\x4E"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(c.body.size(), 50u);
    Rig rig;
    rig.Transfer(Area(65536), c.mode);
    ASSERT_EQ(rig.Commands(), "SWF");
    const ScriptedHandset::Request& finish = rig.host.handset.requests[2];
    EXPECT_EQ(finish.header.seg, 0);
    EXPECT_EQ(finish.header.body, 50u);
    EXPECT_EQ(finish.header.r_body, 50u);
    const auto* expected = reinterpret_cast<const std::uint8_t*>(c.body.data());
    EXPECT_EQ(finish.body, Bytes(expected, expected + c.body.size()));
  }
}

TEST(EngineTest, DevelopmentDumpsOfEachSegment) {
  test::TempDir dir;
  Rig rig;
  rig.engine.SetDumpFolder(dir.path());
  rig.host.dump_segments = true;
  const Bytes area = Area(13 * 65536);
  // A link planted under the first segment's name is never written through: that dump
  // gets a numbered name of its own.
  const std::string planted = dir.path() + "/0000_raw_ReceivedData__20130709-140509";
  const std::string target = dir.path() + "/victim";
  test::WriteFile(target, Bytes{'k', 'e', 'e', 'p'});
  std::filesystem::create_symlink(target, planted);
  rig.Transfer(area);
  EXPECT_EQ(test::ReadFile(target), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(test::ReadFile(dir.path() + "/0000_raw_ReceivedData__20130709-140509-2").size(), 65536u);
  const std::string comp = dir.path() + "/0012_comp_ReceivedData_20130709-140509";
  const std::string raw = dir.path() + "/0012_raw_ReceivedData__20130709-140509";
  ASSERT_TRUE(std::filesystem::exists(comp));
  const Bytes raw_bytes = test::ReadFile(raw);
  EXPECT_EQ(raw_bytes, Bytes(area.begin() + 12 * 65536, area.end()));
  const Bytes comp_bytes = test::ReadFile(comp);
  Bytes inflated(65536);
  uLongf n = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &n, comp_bytes.data(), comp_bytes.size()), Z_OK);
  EXPECT_EQ(inflated, raw_bytes);
}

TEST(EngineTest, WriteResponseTimeoutFollowsTheBaudRate) {
  Rig rig;
  for (const auto& [baud, ms] : std::vector<std::pair<int, std::int64_t>>{
           {460800, 10000}, {921600, 10000}, {115200, 40000}, {9600, 540000}}) {
    rig.host.baud = baud;
    EXPECT_EQ(rig.engine.WriteResponseTimeout(), ms) << baud;
  }
}

}  // namespace
}  // namespace qv
