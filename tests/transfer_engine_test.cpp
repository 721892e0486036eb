#include "protocol/transfer_engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "res/string_table.h"
#include "session/timers.h"
#include "support/image_builder.h"
#include "support/scripted_handset.h"
#include "support/worker_fixture.h"

namespace qv {
namespace {

using test::Bytes;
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

class EngineTest : public test::WorkerFixture {
 protected:
  EngineTest() : device_(backend_.AddPort("ttyUSB0")), handset_(device_, clock_) {
    worker_.engine().SetTimeSource([] { return LocalTime{2013, 7, 9, 14, 5, 9, 0}; });
  }

  // The session as the AT dialogue hands it over: port open at 460800, packets on.
  void Start(const Bytes& area, int with_bootloader = 0, int baud = 460800) {
    image_buffer_s& img = worker_.image();
    img.data.reset(new std::uint8_t[area.size() + 1]);
    std::memcpy(img.data.get(), area.data(), area.size());
    img.length = img.send_length = area.size();
    img.with_bootloader = with_bootloader;
    img.from_archive = true;  // as loading leaves an archive entry
    update_segment_count(img);
    worker_.versions().image_stack.text = "QV_SOC_TYPE_MRL_NORMAL_V1.2.3";
    worker_.versions().target_bsp.valid = true;
    SessionFields& f = worker_.fields();
    f.m_nBaudRate = baud;
    f.m_strPortName = "ttyUSB0";
    worker_.com().PortOpen("ttyUSB0", baud, 8, "NONE", 1);
    loop_.RunUntilIdle();
    // The open result started a search attempt (probe and its timer); the dialogue
    // is not what these tests are about.
    worker_.KillTimer(IDT_PORT_SEARCH);
    handset_.requests.clear();
    worker_.com().m_nRxMode = 1;
    f.m_bDownloadPhase = true;
    start_ms_ = clock_.NowMs();
    worker_.engine().SendSetup();
    loop_.RunUntilIdle();
  }
  // Runs the clock until the session has ended (or nothing is left to happen).
  void RunToEnd() {
    while (front_.messages(WM_USER_BTN_CTRL).empty() && loop_.AdvanceToNextTimer()) {
    }
  }
  std::string Commands() const {
    std::string s;
    for (const auto& r : handset_.requests) s += static_cast<char>(r.header.cmd);
    return s;
  }
  std::vector<int> WriteSegments() const {
    std::vector<int> segs;
    for (const auto& r : handset_.requests) {
      if (r.header.cmd == CMD_WRITE) segs.push_back(r.header.seg);
    }
    return segs;
  }
  // The session ended through Disconnect with this string.
  void ExpectEnded(LPARAM string) {
    const auto ends = front_.messages(WM_USER_BTN_CTRL);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].sent);
    EXPECT_EQ(ends[0].wparam, BTN_ENABLE);
    EXPECT_EQ(ends[0].lparam, string);
    // Idle afterwards: port closed, no timer armed, image released.
    EXPECT_FALSE(worker_.com().IsOpen());
    EXPECT_EQ(loop_.ArmedTimerCount(), 0u);
    EXPECT_FALSE(worker_.image().data);
  }

  MemorySerialBackend::Device& device_;
  ScriptedHandset handset_;
  std::int64_t start_ms_ = 0;
};

TEST_F(EngineTest, ThreeFullSegmentsThenTheFinish) {
  const Bytes area = Area(3 * 65536);
  Start(area);
  EXPECT_EQ(Commands(), "SWWWF");
  for (const auto& r : handset_.requests) {
    if (r.header.cmd == CMD_WRITE) {
      EXPECT_EQ(r.header.r_body, 65536u);
    }
  }
  EXPECT_EQ(handset_.flash, area);
  ExpectEnded(0);
  const auto messages = front_.messages();
  std::vector<test::MainMessage> expected = {
      {WM_USER_PROG_SETUP, 3, UPGRADE_PART, false}, {WM_USER_PROG_PROC, 0, 1, false},
      {WM_USER_PROG_PROC, 0, 2, false},             {WM_USER_PROG_PROC, 0, 3, false},
      {WM_USER_BTN_CTRL, BTN_ENABLE, 0, true},      {WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, false}};
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(Logged("Finish response received"));
  EXPECT_TRUE(Logged("FINISH!!!"));
  EXPECT_EQ(worker_.com().m_nRxMode, 0);
}

TEST_F(EngineTest, OneByteMoreIsASecondSegmentOfOneByte) {
  const Bytes area = Area(65537);
  Start(area);
  EXPECT_EQ(Commands(), "SWWF");
  EXPECT_EQ(handset_.requests[2].header.r_body, 1u);
  EXPECT_EQ(handset_.flash, area);
  ExpectEnded(0);
}

TEST_F(EngineTest, AMebibyteRoundTripsByteForByte) {
  const Bytes area = Area(1 << 20);
  Start(area, 1);
  EXPECT_EQ(WriteSegments().size(), 16u);
  EXPECT_EQ(handset_.flash, area);
  ExpectEnded(0);
}

// A request that is never answered is sent six times, one response period apart, and
// the session fails one period after the sixth. Each request has its own timer.
TEST_F(EngineTest, AnUnansweredRequestIsSentSixTimesThenTheSessionFails) {
  const struct Case {
    const char* name;
    std::uint8_t silent_to;
    int baud;
    std::string commands;  // the whole exchange; the last six are the unanswered ones
    std::int64_t period_ms;
    std::string full;
  } cases[] = {
      {"setup", CMD_SETUP, 460800, "SSSSSS", 30000, "reTransmission count Full = [5], segment:0"},
      {"second write", CMD_WRITE, 460800, "SWWWWWWW", 10000,
       "reTransmission count Full = [5], segment:1"},
      {"second write, slow line", CMD_WRITE, 115200, "SWWWWWWW", 40000,
       "reTransmission count Full = [5], segment:1"},
      {"finish", CMD_FINISH, 460800, "SWWFFFFFF", 30000,
       "reTransmission count Full = [5], segment:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handset_.requests.clear();
    front_.Clear();
    handset_.policy = [&c](const ScriptedHandset::Request& r,
                           ScriptedHandset& h) -> std::optional<Bytes> {
      if (r.header.cmd == c.silent_to && (r.header.cmd != CMD_WRITE || r.header.seg == 1)) {
        return std::nullopt;
      }
      return h.Accept(r);
    };
    const std::size_t log_from = book_.Size();
    Start(Area(2 * 65536), 0, c.baud);
    RunToEnd();
    ASSERT_EQ(Commands(), c.commands);
    const std::size_t first = c.commands.size() - 6;
    // The answered requests before it took no time on the virtual clock.
    const std::int64_t first_ms = handset_.requests[first].at_ms;
    EXPECT_EQ(first_ms, start_ms_);
    for (std::size_t i = first; i < c.commands.size(); ++i) {
      EXPECT_EQ(handset_.requests[i].at_ms - first_ms,
                static_cast<std::int64_t>(i - first) * c.period_ms);
      EXPECT_EQ(handset_.requests[i].body, handset_.requests[first].body);
    }
    EXPECT_EQ(clock_.NowMs() - first_ms, 6 * c.period_ms);
    EXPECT_TRUE(Logged(c.full, log_from));
    ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
  }
}

TEST_F(EngineTest, SixBadResponsesInARowEndTheSession) {
  handset_.policy = [](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd != CMD_WRITE) return h.Accept(r);
    Bytes bad = ScriptedHandset::Response(RSP_WRITE, RC_OK, r.header.seg);
    bad[15] ^= 0xFF;  // header CRC
    return bad;
  };
  Start(Area(2 * 65536));
  RunToEnd();
  EXPECT_EQ(Commands(), "SWWWWWW");
  EXPECT_EQ(WriteSegments(), std::vector<int>(6, 0));
  // Each retransmission resends the same frame, unchanged.
  for (std::size_t i = 2; i < handset_.requests.size(); ++i) {
    EXPECT_EQ(handset_.requests[i].body, handset_.requests[1].body);
  }
  ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
}

TEST_F(EngineTest, ASegmentErrorRestartsFromTheSegmentTheHandsetNames) {
  bool told = false;
  handset_.policy = [&](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_WRITE && r.header.seg == 7 && !told) {
      told = true;
      return ScriptedHandset::Response(RSP_WRITE, RC_SEG_ERROR, 3);
    }
    return h.Accept(r);
  };
  const Bytes area = Area(10 * 65536);
  Start(area);
  EXPECT_EQ(WriteSegments(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(handset_.flash, area);
  ExpectEnded(0);
}

TEST_F(EngineTest, ASegmentBeyondTheImageEndsTheSession) {
  handset_.policy = [](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_WRITE) return ScriptedHandset::Response(RSP_WRITE, RC_SEG_ERROR, 99);
    return h.Accept(r);
  };
  Start(Area(3 * 65536));
  EXPECT_TRUE(Logged("FAIL - cause OVERFLOW segment number"));
  EXPECT_EQ(Commands(), "SW");
  ExpectEnded(IDS_UPGRADE_FAILED_REBOOT);
}

TEST_F(EngineTest, AFinishErrorResendsTheFinish) {
  int finishes = 0;
  handset_.policy = [&](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_FINISH && finishes++ == 0) {
      return ScriptedHandset::Response(RSP_FINISH, RC_FLASH_WRITE_ERROR, 0);
    }
    return h.Accept(r);
  };
  Start(Area(65536));
  EXPECT_EQ(Commands(), "SWFF");
  EXPECT_EQ(handset_.requests[2].body, handset_.requests[3].body);
  ExpectEnded(0);
}

TEST_F(EngineTest, AWrongModeEchoEndsTheSessionQuietly) {
  handset_.policy = [](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_SETUP) {
      return ScriptedHandset::Response(RSP_SETUP, RC_OK, 0, ScriptedHandset::SetupResponseBody(1));
    }
    return h.Accept(r);
  };
  Start(Area(65536), 0);
  EXPECT_EQ(Commands(), "S");
  EXPECT_TRUE(Logged("setup response에서 잘못된 mode 값이 왔다!!"));
  ExpectEnded(0);
  EXPECT_TRUE(front_.messages(WM_USER_END).empty());
}

TEST_F(EngineTest, ASetupResponseWithABadBodyIsAnsweredWithTheSetupAgain) {
  int setups = 0;
  handset_.policy = [&](const ScriptedHandset::Request& r, ScriptedHandset& h) -> std::optional<Bytes> {
    if (r.header.cmd == CMD_SETUP && setups++ == 0) {
      Bytes body = ScriptedHandset::SetupResponseBody(0);
      body[3] ^= 1;
      return ScriptedHandset::Response(RSP_SETUP, RC_OK, 0, body);
    }
    return h.Accept(r);
  };
  Start(Area(65536));
  EXPECT_EQ(Commands(), "SSWF");
  ExpectEnded(0);
}

// One version text with its time from each side: the local clock reads 2013-07-09
// 14:05:09, the handset's bootloader was built 2012-03-04 05:06:07 and its stack
// 2011-10-21 22:33:44, so a time taken from the wrong side shows in the bytes.
TEST_F(EngineTest, TheFinishBodyFollowsTheEchoedMode) {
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
    handset_.requests.clear();
    front_.Clear();
    Start(Area(65536), c.mode);
    ASSERT_EQ(Commands(), "SWF");
    const ScriptedHandset::Request& finish = handset_.requests[2];
    EXPECT_EQ(finish.header.seg, 0);
    EXPECT_EQ(finish.header.body, 50u);
    EXPECT_EQ(finish.header.r_body, 50u);
    const auto* expected = reinterpret_cast<const std::uint8_t*>(c.body.data());
    EXPECT_EQ(finish.body, Bytes(expected, expected + c.body.size()));
  }
}

TEST_F(EngineTest, DevelopmentDumpsOfEachSegment) {
  test::TempDir dir;
  worker_.engine().SetDumpFolder(dir.path());
  worker_.fields().m_bDumpSegments = true;
  const Bytes area = Area(13 * 65536);
  Start(area);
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

TEST_F(EngineTest, WriteResponseTimeoutFollowsTheBaudRate) {
  for (const auto& [baud, ms] : std::vector<std::pair<int, std::int64_t>>{
           {460800, 10000}, {921600, 10000}, {115200, 40000}, {9600, 540000}}) {
    worker_.fields().m_nBaudRate = baud;
    EXPECT_EQ(worker_.engine().WriteResponseTimeout(), ms) << baud;
  }
}

}  // namespace
}  // namespace qv
