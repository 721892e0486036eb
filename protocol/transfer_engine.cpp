#include "protocol/transfer_engine.h"

#include <zlib.h>

#include <cstdio>

#include "platform/str_printf.h"
#include "res/string_table.h"
#include "platform/messages.h"
#include "session/timers.h"
#include "session/upgrade_worker.h"

namespace qv {

TransferEngine::TransferEngine(CUpgradeWorker& worker)
    : w_(worker), m_TxPacket(kFrameOverhead + kBodyCapacity), now_(CurrentLocalTime) {}

void TransferEngine::Reset() {
  // What a session reads before it writes it. The rest (the packet being answered,
  // the last frame sent) is rebuilt by the next setup; a session end inside OnPacket
  // leaves it to that handler to finish with.
  m_nCurDataCount = 0;
  m_nReTransmitCount = 0;
}

std::int64_t TransferEngine::WriteResponseTimeout() const {
  const int r = w_.fields().m_nBaudRate / 8;
  if (r > 65536 || r <= 0) return 10000;
  return 10000 * (65536 / r);
}

unsigned TransferEngine::TimerOf(std::uint8_t cmd) const {
  switch (cmd) {
    case CMD_SETUP: return IDT_SETUP_RESPONSE;
    case CMD_FINISH: return IDT_FINISH_RESPONSE;
    default: return IDT_WRITE_RESPONSE;
  }
}

std::int64_t TransferEngine::PeriodOf(std::uint8_t cmd) const {
  return cmd == CMD_WRITE ? WriteResponseTimeout()
                          : (cmd == CMD_SETUP ? kSetupResponseMs : kFinishResponseMs);
}

BuildTime TransferEngine::Now() const {
  const LocalTime t = now_();
  return {static_cast<std::uint16_t>(t.year), static_cast<std::uint8_t>(t.month),
          static_cast<std::uint8_t>(t.day),   static_cast<std::uint8_t>(t.hour),
          static_cast<std::uint8_t>(t.minute), static_cast<std::uint8_t>(t.second)};
}

void TransferEngine::Send(std::int64_t timer_period) {
  w_.com().PortWrite(last_frame());
  w_.report().bytes_on_wire += last_frame().size();
  Tx_header = SentHeader(last_frame());
  w_.WriteLog(HeaderLogLine(Tx_header), LOG_TX, kBrown);
  w_.SetTimerLogged(TimerOf(Tx_header.cmd), timer_period);
}

void TransferEngine::SendSetup() {
  const image_buffer_s& image = w_.image();
  const auto body = SetupBody(static_cast<std::uint8_t>(image.with_bootloader), image.send_length);
  SessionReport& report = w_.report();
  report.area_chosen = true;
  report.send_offset = image.send_offset;
  report.send_length = image.send_length;
  report.with_bootloader = image.with_bootloader != 0;
  report.segment_count = image.segment_count;
  m_nTxPacketLen = BuildPacket(m_TxPacket, CMD_SETUP, 0, body, static_cast<std::uint32_t>(body.size()));
  Send(kSetupResponseMs);
}

bool TransferEngine::OnPacket(std::span<const std::uint8_t> packet) {
  m_nRxResult = ValidatePacket(packet, w_.log_sink());
  if (packet.size() >= kRxHeaderSize) Rx_header = ReceivedHeader(packet);
  const std::uint8_t cmd = Rx_header.cmd;

  if (m_nRxResult == RC_OK) {
    switch (cmd) {
      case RSP_SETUP: {
        w_.KillTimerLogged(IDT_SETUP_RESPONSE);
        const bool bsp_valid = w_.versions().target_bsp.valid;
        if (!ParseSetupResponse(packet.subspan(kRxHeaderSize, Rx_header.body), bsp_valid,
                                setup_response)) {
          m_nRxResult = RC_HEADER_CRC_ERROR;
          break;
        }
        if (setup_response.mode != w_.image().with_bootloader) {
          w_.WriteLog("setup response에서 잘못된 mode 값이 왔다!!", LOG_NOTE, kRed);
          w_.Disconnect(0);
          return false;
        }
        const int segments = w_.image().segment_count;
        w_.WriteLog(StrPrintf("WM_USER_PROG_SETUP 3 UPGRADE_PART occur[%d]\n", segments),
                    LOG_NOTE, kBlack);
        w_.front_end().PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(segments), UPGRADE_PART);
        w_.WriteLog("Setup complete(between MS and Downloader)\n", LOG_NOTE, kBlack);
        w_.WriteLog("Binary file read complete\n", LOG_NOTE, kBlack);
        w_.KillTimerLogged(IDT_SETUP_RESPONSE);
        break;
      }
      case RSP_WRITE:
        w_.KillTimerLogged(IDT_WRITE_RESPONSE);
        ++m_nCurDataCount;
        w_.report().segments_sent = m_nCurDataCount;
        w_.WriteLog(StrPrintf("OK - WM_USER_PROG_PROC UPGRADE_PART occur[%d]\n", m_nCurDataCount),
                    LOG_NOTE, kBlack);
        w_.front_end().PostToMain(WM_USER_PROG_PROC, 0, m_nCurDataCount);
        break;
      case RSP_FINISH:
        w_.Disconnect(0);
        w_.WriteLog("Finish response received\n", LOG_NOTE, kBlack);
        w_.KillTimerLogged(IDT_FINISH_RESPONSE);
        w_.WriteLog("WM_USER_END IDS_UPGRADE_COMPLETE_2 occur\n", LOG_NOTE, kBlack);
        w_.front_end().PostToMain(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2);
        break;
      default:
        break;
    }
  }

  if (m_nRxResult == RC_OK && (cmd == RSP_SETUP || cmd == RSP_WRITE)) {
    m_nReTransmitCount = 0;
    SendSegment();
  } else if (m_nRxResult == RC_OK && cmd == RSP_FINISH) {
    w_.WriteLog("FINISH!!!\n", LOG_NOTE, kBlack);
    w_.com().m_nRxMode = 0;
  } else if (m_nRxResult == RC_SEG_ERROR) {
    if (m_nReTransmitCount < 5) {
      m_nCurDataCount = Rx_header.seg;
      ++w_.report().retransmissions;
      SendSegment();
      ++m_nReTransmitCount;
    }
  } else {
    Retransmit();
  }
  return true;
}

void TransferEngine::SendSegment() {
  if (m_nCurDataCount == w_.image().segment_count) {
    SendFinish();
    return;
  }
  std::uint32_t raw = 0, compressed = 0;
  if (!PrepareSegment(raw, compressed)) return;
  m_nTxPacketLen = FinishFrame(m_TxPacket, CMD_WRITE, static_cast<std::uint16_t>(m_nCurDataCount),
                               compressed, raw);
  Send(WriteResponseTimeout());
}

bool TransferEngine::PrepareSegment(std::uint32_t& raw_length, std::uint32_t& body_length) {
  const image_buffer_s& image = w_.image();
  if (m_nCurDataCount > image.segment_count) {
    m_nCurDataCount = 0;
    w_.WriteLog("FAIL - cause OVERFLOW segment number\n", LOG_NOTE, kRed);
    Fail("segment number beyond the image");
    return false;
  }
  const std::uint64_t start = static_cast<std::uint64_t>(m_nCurDataCount) * kTransferSegmentSize;
  raw_length = kTransferSegmentSize;
  const std::uint64_t rest = image.send_length % kTransferSegmentSize;
  if (m_nCurDataCount == image.segment_count - 1 && rest != 0) {
    raw_length = static_cast<std::uint32_t>(rest);
  }
  const std::span<const std::uint8_t> raw = image.area().subspan(start, raw_length);

  uLongf out = kBodyCapacity;
  std::uint8_t* body = m_TxPacket.data() + kTxHeaderSize;
  if (compress2(body, &out, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    w_.WriteLog("Compress error\n", LOG_NOTE, kBlack);
    Fail("a segment could not be compressed");
    return false;
  }
  body_length = static_cast<std::uint32_t>(out);
  if (w_.fields().m_bDumpSegments) DumpSegment({body, body_length}, raw);
  return true;
}

void TransferEngine::DumpSegment(std::span<const std::uint8_t> compressed,
                                 std::span<const std::uint8_t> raw) {
  const LocalTime t = now_();
  const std::string stamp =
      StrPrintf("%02d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  auto write = [](const std::string& path, std::span<const std::uint8_t> bytes) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  };
  write(StrPrintf("%s/%04d_comp_ReceivedData_%s", dump_folder_.c_str(), m_nCurDataCount,
                  stamp.c_str()),
        compressed);
  write(StrPrintf("%s/%04d_raw_ReceivedData__%s", dump_folder_.c_str(), m_nCurDataCount,
                  stamp.c_str()),
        raw);
}

void TransferEngine::SendFinish() {
  const std::string& stack = w_.versions().image_stack.text;
  const std::span<const std::uint8_t> image_text(reinterpret_cast<const std::uint8_t*>(stack.data()),
                                                 std::min<std::size_t>(16, stack.size()));
  const SetupResponse& r = setup_response;
  const auto body = r.mode == 1 ? FinishBody(std::span(r.bsp).first(16), r.bsp_time, image_text, Now())
                                : FinishBody(image_text, Now(), r.tet, r.tet_time);
  m_nTxPacketLen = BuildPacket(m_TxPacket, CMD_FINISH, 0, body, static_cast<std::uint32_t>(body.size()));
  Send(kFinishResponseMs);
}

void TransferEngine::Retransmit() {
  const std::uint8_t cmd = Tx_header.cmd;
  if (m_nReTransmitCount >= 5) {
    w_.WriteLog(StrPrintf("reTransmission count Full = [%d], segment:%d", m_nReTransmitCount,
                          Tx_header.seg),
                LOG_NOTE, kRed);
    m_nReTransmitCount = 0;
    w_.KillTimerLogged(TimerOf(cmd));
    w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
    return;
  }
  ++m_nReTransmitCount;
  ++w_.report().retransmissions;
  // What the ring holds now is the rest of a failed exchange: a response cut short
  // would otherwise swallow the next one as its body.
  w_.com().ring().Reset();
  Send(PeriodOf(cmd));
}

void TransferEngine::Fail(const char* why) {
  w_.WriteLog(StrPrintf("the transfer cannot go on: %s\n", why), LOG_NOTE, kRed);
  w_.Disconnect(IDS_UPGRADE_FAILED_REBOOT);
}

}  // namespace qv
