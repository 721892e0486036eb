/*
 * Drives one image transfer as a request and answer exchange: setup, compressed segments, then
 * finish. SendSetup must come first, since it stores the job that the later steps read. After
 * that, OnPacket validates each answer and either sends the next request or falls back to
 * Retransmit. SendSetup, SendSegment and SendFinish build their frame in m_TxPacket and pass it to
 * Send, which writes it and arms the matching timer. The buffer keeps the last frame, so a retry
 * needs no rebuilding, and m_nCurDataCount ties progress to the next segment to send.
 */
#include "protocol/transfer_engine.h"

#include <zlib.h>


#include "platform/messages.h"
#include "platform/regular_file.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {

// The frame buffer is sized once for the largest frame, 131072 body bytes plus 20 of overhead. The
// host and the log are held by reference, so both must outlive the engine.
TransferEngine::TransferEngine(TransferHost& host, const LogWriter& log)
    : host_(host), log_(log), m_TxPacket(kFrameOverhead + kBodyCapacity), now_(CurrentLocalTime) {}

void TransferEngine::Reset() {
  // What a session reads before it writes it. The rest (the packet being answered,
  // the last frame sent) is rebuilt by the next setup; a session end inside OnPacket
  // leaves it to that handler to finish with.
  m_nCurDataCount = 0;
  // One retry budget is shared by Retransmit and the segment error branch of OnPacket.
  m_nReTransmitCount = 0;
  no_retries_ = false;
  gave_up_ = false;
}

// Scales the wait with the time a full 64 KiB segment takes at baud / 8 bytes per second, in whole
// steps of 10 s. At 115200 baud, r is 14400 and 65536 / 14400 truncates to 4, giving 40000 ms. The
// guard keeps a baud rate below 8 from dividing by zero, and stops rates above 65536 bytes per
// second from yielding a zero time-out.
std::int64_t TransferEngine::WriteResponseTimeout() const {
  const int r = host_.BaudRate() / 8;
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

// Sends whatever m_TxPacket holds, so it serves new frames and repeats alike. Tx_header is read
// back from those bytes before the timer is armed, because its command selects the timer.
void TransferEngine::Send(std::int64_t timer_period) {
  host_.WriteFrame(last_frame());
  stats_.bytes_on_wire += last_frame().size();
  Tx_header = SentHeader(last_frame());
  log_.WriteLog(HeaderLogLine(Tx_header), LOG_TX, kBrown);
  host_.SetTimerLogged(TimerOf(Tx_header.cmd), timer_period);
}

// The job keeps only a pointer to the image, which must stay valid until the finish request has
// been sent. The segment counter is not zeroed here: without a Reset before it, a second transfer
// would resume at the old count.
void TransferEngine::SendSetup(TransferJob job) {
  job_ = std::move(job);
  const image_buffer_s& image = *job_.image;
  const auto body = SetupBody(static_cast<std::uint8_t>(image.with_bootloader), image.send_length);
  stats_.area_chosen = true;
  stats_.send_offset = static_cast<std::uint32_t>(image.send_offset);
  stats_.send_length = static_cast<std::uint32_t>(image.send_length);
  stats_.with_bootloader = image.with_bootloader != 0;
  stats_.segment_count = image.segment_count;
  m_nTxPacketLen = BuildPacket(m_TxPacket, CMD_SETUP, 0, body, static_cast<std::uint32_t>(body.size()));
  Send(kSetupResponseMs);
}

bool TransferEngine::OnPacket(std::span<const std::uint8_t> packet) {
  m_nRxResult = ValidatePacket(packet, log_);
  // A packet shorter than a header leaves Rx_header with the values of the one before.
  if (packet.size() >= kRxHeaderSize) Rx_header = ReceivedHeader(packet);
  const std::uint8_t cmd = Rx_header.cmd;

  if (m_nRxResult == RC_OK) {
    switch (cmd) {
      case RSP_SETUP: {
        host_.KillTimerLogged(IDT_SETUP_RESPONSE);
        const bool bsp_valid = job_.handset_bsp_valid;
        if (!ParseSetupResponse(packet.subspan(kRxHeaderSize, Rx_header.body), bsp_valid,
                                setup_response)) {
          // Changing the result steers the code after the switch into Retransmit, which repeats
          // the setup request and arms the timer killed above.
          m_nRxResult = RC_HEADER_CRC_ERROR;
          break;
        }
        if (setup_response.mode != job_.image->with_bootloader) {
          log_.WriteLog("setup response에서 잘못된 mode 값이 왔다!!", LOG_NOTE, kRed);
          host_.Disconnect(EndCause::Words(EndResult::kFailed,
                                           "The handset answered the download setup for another "
                                           "area: restart the handset and try again."));
          return false;
        }
        const int segments = job_.image->segment_count;
        log_.WriteLog(StrPrintf("WM_USER_PROG_SETUP 3 UPGRADE_PART occur[%d]\n", segments),
                      LOG_NOTE, kBlack);
        host_.PostToMain(WM_USER_PROG_SETUP, static_cast<WPARAM>(segments), UPGRADE_PART);
        log_.WriteLog("Setup complete(between MS and Downloader)\n", LOG_NOTE, kBlack);
        log_.WriteLog("Binary file read complete\n", LOG_NOTE, kBlack);
        host_.KillTimerLogged(IDT_SETUP_RESPONSE);
        break;
      }
      case RSP_WRITE:
        host_.KillTimerLogged(IDT_WRITE_RESPONSE);
        // The number of acknowledged segments is also the index of the next one: after the first
        // answer it is 1, and the next segment starts at byte 65536.
        ++m_nCurDataCount;
        stats_.segments_sent = m_nCurDataCount;
        log_.WriteLog(StrPrintf("OK - WM_USER_PROG_PROC UPGRADE_PART occur[%d]\n", m_nCurDataCount),
                      LOG_NOTE, kBlack);
        host_.PostToMain(WM_USER_PROG_PROC, 0, m_nCurDataCount);
        break;
      case RSP_FINISH:
        host_.Disconnect(
            EndCause::Words(EndResult::kUpgraded, std::string(LoadString(IDS_UPGRADE_COMPLETE_2))));
        log_.WriteLog("Finish response received\n", LOG_NOTE, kBlack);
        host_.KillTimerLogged(IDT_FINISH_RESPONSE);
        log_.WriteLog("WM_USER_END IDS_UPGRADE_COMPLETE_2 occur\n", LOG_NOTE, kBlack);
        host_.Completed(IDS_UPGRADE_COMPLETE_2);
        break;
      default:
        break;
    }
  }

  // The result is tested again because the setup case may have changed it. An intact packet with
  // an unexpected command matches none of the first three branches and counts as a failed answer.
  if (m_nRxResult == RC_OK && (cmd == RSP_SETUP || cmd == RSP_WRITE)) {
    m_nReTransmitCount = 0;
    SendSegment();
  } else if (m_nRxResult == RC_OK && cmd == RSP_FINISH) {
    log_.WriteLog("FINISH!!!\n", LOG_NOTE, kBlack);
    host_.BackToLines();
  } else if (m_nRxResult == RC_SEG_ERROR) {
    if (m_nReTransmitCount < 5) {
      // The handset names the segment it wants, so the frame is rebuilt from there instead of
      // repeated: seg 3 resumes at byte 196608. SendSegment deals with a number at or past the
      // end.
      m_nCurDataCount = Rx_header.seg;
      ++stats_.retransmissions;
      SendSegment();
      ++m_nReTransmitCount;
    }
  } else {
    Retransmit();
  }
  return true;
}

void TransferEngine::SendSegment() {
  // Segments run from 0 to segment_count - 1, so equality means all are acknowledged. A larger
  // count goes on to PrepareSegment, which rejects it.
  if (m_nCurDataCount == job_.image->segment_count) {
    SendFinish();
    return;
  }
  std::uint32_t raw = 0, compressed = 0;
  if (!PrepareSegment(raw, compressed)) return;
  // The compressed body already lies behind the header space, so only the header and the ETX are
  // added. The header carries both the compressed and the raw length.
  m_nTxPacketLen = FinishFrame(m_TxPacket, CMD_WRITE, static_cast<std::uint16_t>(m_nCurDataCount),
                               compressed, raw);
  Send(WriteResponseTimeout());
}

// Compresses the current segment straight into the frame buffer. On false the session has already
// been ended through Fail and the lengths must not be used.
bool TransferEngine::PrepareSegment(std::uint32_t& raw_length, std::uint32_t& body_length) {
  const image_buffer_s& image = *job_.image;
  if (m_nCurDataCount > image.segment_count) {
    m_nCurDataCount = 0;
    log_.WriteLog("FAIL - cause OVERFLOW segment number\n", LOG_NOTE, kRed);
    Fail("segment number beyond the image");
    return false;
  }
  const std::uint64_t start = static_cast<std::uint64_t>(m_nCurDataCount) * kTransferSegmentSize;
  raw_length = kTransferSegmentSize;
  const std::uint64_t rest = image.send_length % kTransferSegmentSize;
  // Only the last segment may be short. With a send_length of 150000 and three segments, the last
  // holds 150000 - 131072 = 18928 bytes; an exact multiple leaves a rest of 0 and the last one
  // stays full.
  if (m_nCurDataCount == image.segment_count - 1 && rest != 0) {
    raw_length = static_cast<std::uint32_t>(rest);
  }
  const std::span<const std::uint8_t> raw = image.area().subspan(start, raw_length);

  // Goes in as the room available and comes back as the compressed size. The room is twice a raw
  // segment, since data that does not compress grows slightly under zlib.
  uLongf out = kBodyCapacity;
  std::uint8_t* body = m_TxPacket.data() + kTxHeaderSize;
  if (compress2(body, &out, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    log_.WriteLog("Compress error\n", LOG_NOTE, kBlack);
    Fail("a segment could not be compressed");
    return false;
  }
  body_length = static_cast<std::uint32_t>(out);
  if (host_.DumpSegments()) DumpSegment({body, body_length}, raw);
  return true;
}

void TransferEngine::DumpSegment(std::span<const std::uint8_t> compressed,
                                 std::span<const std::uint8_t> raw) {
  const LocalTime t = now_();
  const std::string stamp =
      StrPrintf("%02d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // A new file each, never through a name someone planted in the folder; a second dump
  // of a segment within the same second gets a numbered name of its own.
  auto write = [](const std::string& path, std::span<const std::uint8_t> bytes) {
    if (const UniqueFd fd = CreateNewFile(path, nullptr)) {
      WriteAll(fd.get(), std::string(bytes.begin(), bytes.end()));
    }
  };
  write(StrPrintf("%s/%04d_comp_ReceivedData_%s", dump_folder_.c_str(), m_nCurDataCount,
                  stamp.c_str()),
        compressed);
  write(StrPrintf("%s/%04d_raw_ReceivedData__%s", dump_folder_.c_str(), m_nCurDataCount,
                  stamp.c_str()),
        raw);
}

// The mode reported by the handset picks the two version slots. For mode 1 they hold the handset's
// bsp text and time, then the image's text with the current time; otherwise the image's pair comes
// first and the handset's tet pair second. The image text is cut to 16 bytes and may be shorter.
void TransferEngine::SendFinish() {
  const std::string& stack = job_.image_stack;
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
  if (no_retries_) {
    // The program is ending: the request in flight had its one answer.
    host_.KillTimerLogged(TimerOf(cmd));
    gave_up_ = true;
    return;
  }
  // Counts 0 to 4 each allow a repeat, so an unanswered request goes out six times in all before
  // the session ends as failed.
  if (m_nReTransmitCount >= 5) {
    log_.WriteLog(StrPrintf("reTransmission count Full = [%d], segment:%d", m_nReTransmitCount,
                            Tx_header.seg),
                  LOG_NOTE, kRed);
    m_nReTransmitCount = 0;
    host_.KillTimerLogged(TimerOf(cmd));
    host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
    return;
  }
  ++m_nReTransmitCount;
  ++stats_.retransmissions;
  // What the ring holds now is the rest of a failed exchange: a response cut short
  // would otherwise swallow the next one as its body.
  host_.DiscardReceived();
  // Sending comes after the discard, as the reverse order could throw away the answer to this very
  // frame.
  Send(PeriodOf(cmd));
}

// Returns normally after ending the session, so the caller must itself stop before sending
// anything.
void TransferEngine::Fail(const char* why) {
  log_.WriteLog(StrPrintf("the transfer cannot go on: %s\n", why), LOG_NOTE, kRed);
  host_.Disconnect(EndCause::Box(EndResult::kFailed, IDS_UPGRADE_FAILED_REBOOT));
}

}  // namespace qv
