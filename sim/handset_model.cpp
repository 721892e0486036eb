/*
 * Plays the handset at the far end of a simulated serial link. Bytes from the host arrive in
 * FromHost, which reads them as AT lines while the firmware or the boot loader runs and as packets
 * once AT+UPGRADE has been accepted. Lines and packets move the state on, fill a simulated flash
 * and are answered through the link, at once or after a delay that imitates line speed and working
 * time. Configured faults break into this path at chosen points. A report gathers what happened,
 * and the finish compares the flash with the expected part of the image.
 */
#include "sim/handset_model.h"

#include "image/image_scan.h"
#include "image/version_parsers.h"
#include "platform/str_printf.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "protocol/packet.h"

namespace qv::sim {
namespace {

// Packet numbers are little-endian; the caller makes sure that four bytes are there.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 40-bit packed build time.
void PutPacked(std::uint8_t* p, int year, int month, int day, int hour, int minute, int second) {
  // From the lowest bit: year 14 bits, month 4, day 5, hour 5, minute 6, second 6. Nothing is
  // masked, so a value too large for its field would spill into the next. 2024-01-15 begins with
  // the bytes E8 47.
  const std::uint64_t v = static_cast<std::uint64_t>(year) | std::uint64_t(month) << 14 |
                          std::uint64_t(day) << 18 | std::uint64_t(hour) << 23 |
                          std::uint64_t(minute) << 28 | std::uint64_t(second) << 34;
  for (int i = 0; i < 5; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kSegment = 65536;

}  // namespace

// Mode 1 covers the whole image, any other mode what follows the first 131072 bytes: 200000 bytes
// leave 68928. The span points into the image, which must outlive it.
std::span<const std::uint8_t> ExpectedArea(const Bytes& image, int mode) {
  if (mode == 1) return image;
  if (image.size() <= 131072) return {};
  return std::span(image).subspan(131072);
}

HandsetModel::HandsetModel(HandsetConfig config, HandsetLink& link)
    : config_(std::move(config)), link_(link) {}

// Half a line from before the reopening must not be joined to the next command. The state stays,
// as reopening the port does not restart the handset.
void HandsetModel::OnReopened() { line_.clear(); }

void HandsetModel::FromHost(std::span<const std::uint8_t> bytes) {
  if (config_.faults.vanish_at_line > 0 && state_ == State::kFirmware) {
    for (const std::uint8_t c : bytes) {
      // The count runs on across calls, and only carriage returns raise it. The line that reaches
      // the limit is neither recorded nor answered, because the return comes before OnLine.
      if (c == '\r' && ++lines_heard_ == config_.faults.vanish_at_line) {
        link_.UsbDetach();  // unplugged while the upgrader talks to it: gone for good
        return;
      }
    }
  }
  if (config_.faults.silent) return;
  // After a finish the handset runs its new firmware, and a new AT dialogue may start
  // (another upgrade); until then a repeated finish is still answered.
  if (state_ == State::kBinary && report_.finished && rx_.empty() && !bytes.empty() && bytes[0] == 'A') {
    state_ = State::kFirmware;
    line_.clear();
  }
  // At a rate it does not listen at, each part of the handset hears only noise.
  const std::vector<int>& rates =
      state_ == State::kFirmware ? config_.bauds : config_.boot_loader_bauds;
  // A host rate of 0 or an empty list of rates switches this check off.
  if (const int baud = link_.HostBaud();
      baud != 0 && !rates.empty() && std::find(rates.begin(), rates.end(), baud) == rates.end()) {
    return;
  }
  if (state_ == State::kBinary) {
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    for (;;) {
      // Drop anything before a frame start.
      std::size_t at = 0;
      // Stops with two bytes left over, since they may be the beginning of a start mark whose rest
      // comes with the next call.
      while (at + 2 < rx_.size() &&
             !(rx_[at] == kPacketSyn && rx_[at + 1] == kPacketSyn && rx_[at + 2] == kPacketStx)) {
        ++at;
      }
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
      if (rx_.size() < kTxHeaderSize) return;
      const std::uint32_t body = Get32(&rx_[7]);
      // Without this limit a false start mark in noise could leave the handset waiting for a body
      // that never comes. Dropping one byte lets the search go on right behind it.
      if (body > kBodyCapacity) {  // nonsense: skip this start
        rx_.erase(rx_.begin());
        continue;
      }
      // The extra byte is the closing mark, which OnFrame checks. An incomplete packet stays in
      // rx_ until later bytes finish it, and one call may hold several packets.
      const std::size_t length = kTxHeaderSize + body + 1;
      if (rx_.size() < length) return;
      const Bytes frame(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(length));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(length));
      OnFrame(frame);
    }
  }
  for (const std::uint8_t c : bytes) {
    if (c == '\r') {
      const std::string line = line_;
      line_.clear();
      OnLine(line);
      if (state_ == State::kBinary) return;  // what follows is binary
    } else if (c != '\n') {
      // Skipping the line feed makes "AT\r\n" one line and keeps the feed out of the next command.
      line_ += static_cast<char>(c);
    }
  }
}

void HandsetModel::Reply(const std::string& text) {
  link_.Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void HandsetModel::OnLine(const std::string& line) {
  const Faults& f = config_.faults;
  // Recorded before anything is decided, so lines that get no answer are in the report too.
  report_.commands.push_back({link_.NowMs(), link_.HostBaud(), line});
  // A configured reply for exactly this line replaces the standard one, and an empty one means
  // silence. The text used is handed back so that AT+UPGRADE can tell whether it was a yes. Other
  // effects of a command do not depend on it.
  auto reply = [&](std::string text) {
    if (auto it = config_.replies.find(line); it != config_.replies.end()) text = it->second;
    if (!text.empty()) Reply(text);
    return text;
  };
  if (state_ == State::kFirmware) {
    // Commands are matched letter for letter, case included; any other spelling ends in ERROR.
    if (line == "AT+CEXT=1") {
      reply(f.error_to_probe ? "ERROR\r\n" : "OK\r\n");
    } else if (line == "AT") {
      reply("OK\r\n");
    } else if (line == "at+hwver") {
      reply("+HWVER: " + config_.hwver + "\r\nOK\r\n");
    } else if (line == "at+ggmr") {
      reply((f.emergency ? std::string("EMERGENCY") : config_.stack) + "\r\nOK\r\n");
    } else if (line == "AT+SYSVer") {
      reply("+SYSVER: QV_MMI " + config_.mmi + "\r\nOK\r\n");
    } else if (line == "AT+MMI=\"USB_DOWNLOAD\"") {
      link_.AtDownloadCommand(true);
      reply("OK\r\n");
      link_.AtDownloadCommand(false);
      // Three ways on: a USB reset at once, one after a delay, during which the firmware still
      // answers, or a change to the boot loader with the port left in place.
      resets_left_ = f.usb_resets;
      if (resets_left_ > 0 && config_.restart_after_ok_ms <= 0) {
        StartUsbReset();
      } else if (resets_left_ > 0) {
        link_.After(config_.restart_after_ok_ms, [this] { StartUsbReset(); });
      } else {
        state_ = State::kBootLoader;  // restarts without leaving the bus
      }
    } else {
      reply("ERROR\r\n");
    }
    return;
  }
  // The boot loader.
  if (line == "AT+UPAPP") {
    // With usb_resets at 3, the download command uses the first reset, the next two AT+UPAPP lines
    // use one each, and the third is answered.
    if (resets_left_ > 0) {  // a reset storm: restart instead of answering
      link_.After(50, [this] { StartUsbReset(); });
      return;
    }
    if (!f.no_upapp) reply("+UPAPP\r\n");
  } else if (line == "AT+UPGRADE") {
    if (f.error_to_upgrade_once && !upgrade_error_sent_) {
      upgrade_error_sent_ = true;
      Reply("ERROR\r\n");
      return;
    }
    // If a configured reply refuses the upgrade, the boot loader must go on reading lines, or the
    // next command would be taken for packet bytes.
    if (!reply("+START\r\n").starts_with("+START")) return;
    state_ = State::kBinary;
    report_.start_ms = link_.NowMs();
    // Kept in microseconds, while the link's clock gives milliseconds.
    line_free_at_ = link_.NowMs() * 1000;
  } else {
    reply("OK\r\n");
  }
}

void HandsetModel::StartUsbReset() {
  // With this fault the very first reset comes back in the firmware, so the host has to send the
  // download command again. resets_done_ is not cleared by that command, so it happens once.
  const bool to_firmware = config_.faults.first_reset_to_firmware && resets_done_++ == 0;
  state_ = to_firmware ? State::kFirmware : State::kBootLoader;
  line_.clear();
  --resets_left_;
  link_.UsbDetach();
  if (config_.reset_ms <= 0) {
    link_.UsbAttach();
  } else {
    link_.After(config_.reset_ms, [this] { link_.UsbAttach(); });
  }
}

void HandsetModel::Respond(std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg, const Bytes& body,
                           bool corrupt_crc, std::int64_t work_ms) {
  Bytes frame(body.size() + kFrameOverhead);
  BuildPacket(frame, cmd, seg, body, static_cast<std::uint32_t>(body.size()));
  // The result code goes in after the packet is built, so the header's CRC over bytes 2 to 14 has
  // to be worked out again and stored at byte 15.
  frame[4] = rc;
  std::uint32_t crc = Crc32({frame.data() + 2, 13});
  // Flipping some bits of a CRC always gives a different value, so the host is sure to see an
  // error.
  if (corrupt_crc) crc ^= 0xA5A5A5A5u;
  Put32(&frame[15], crc);
  SendPaced(std::move(frame), work_ms);
}

void HandsetModel::SendPaced(Bytes frame, std::int64_t extra_ms) {
  const Faults& f = config_.faults;
  ++responses_;
  // A value of 3 hits the 3rd, 6th and 9th response. Byte 15 is the first of the header's CRC, so
  // the check fails while the other fields stay readable.
  if (f.corrupt_every > 0 && responses_ % f.corrupt_every == 0 && frame.size() > 15) {
    frame[15] ^= 0x40;  // a bit flipped on the line
  }
  // Happens once, so the answer to a repeated segment arrives whole. Ten bytes end inside the
  // header.
  if (f.truncate_segment >= 0 && !truncated_ && frame.size() >= 20 && frame[3] == RSP_WRITE &&
      (frame[5] | frame[6] << 8) == f.truncate_segment) {
    truncated_ = true;
    frame.resize(10);  // the line goes silent in the middle of the frame
  }
  report_.line_bytes += frame.size();
  if (config_.line_baud <= 0 && extra_ms == 0) {
    link_.Send(frame);
    return;
  }
  // The line is busy until the request has come in at line rate; then the handset
  // works, then the response goes out at line rate.
  const double us_per_byte = config_.line_baud > 0 ? 10.0 * 1e6 / config_.line_baud : 0.0;
  // A byte takes ten bits on the line, with start and stop bit: about 87 microseconds at 115200
  // baud.
  const std::int64_t now_us = link_.NowMs() * 1000;
  // Starting no earlier than line_free_at_ keeps responses in order and stops them from
  // overlapping.
  std::int64_t ready_us = std::max(now_us, line_free_at_) + extra_ms * 1000;
  ready_us += static_cast<std::int64_t>(std::llround(static_cast<double>(frame.size()) * us_per_byte));
  line_free_at_ = ready_us;
  // Rounded up, so nothing goes out early: 20 bytes at 115200 baud take 1736 microseconds and are
  // sent after 2 ms.
  const std::int64_t delay_ms = (ready_us - now_us + 999) / 1000;
  // The bytes must live until the delay is over, long after this call has returned; the closure
  // shares them.
  auto shared = std::make_shared<Bytes>(std::move(frame));
  link_.After(delay_ms, [this, shared] { link_.Send(*shared); });
}

void HandsetModel::OnFrame(const Bytes& frame) {
  const Faults& f = config_.faults;
  const std::uint8_t cmd = frame[3];
  const auto seg = static_cast<std::uint16_t>(frame[5] | frame[6] << 8);
  const std::uint32_t body_length = Get32(&frame[7]);
  const std::uint32_t r_body = Get32(&frame[11]);
  const std::uint8_t reply = static_cast<std::uint8_t>(cmd | 0x20);  // 'S' → 's' …
  // Counted before any check, so damaged and repeated packets are in the numbers as well.
  report_.frames[static_cast<char>(cmd)]++;
  report_.line_bytes += frame.size();
  // Time the request spends on the line before the handset has it whole.
  if (config_.line_baud > 0) {
    line_free_at_ = std::max(link_.NowMs() * 1000, line_free_at_) +
                    static_cast<std::int64_t>(std::llround(frame.size() * 10.0 * 1e6 / config_.line_baud));
  }

  // Checked first, because the command, the segment and the lengths all come from the header this
  // CRC covers.
  if (Crc32({frame.data() + 2, 13}) != Get32(&frame[15])) {
    Respond(reply, RC_HEADER_CRC_ERROR, seg, {});
    return;
  }
  if (frame.back() != kPacketEtx) {
    Respond(reply, RC_ETX_ERROR, seg, {});
    return;
  }
  const std::uint8_t* body = frame.data() + kTxHeaderSize;

  switch (cmd) {
    case CMD_SETUP: {
      // Thirteen bytes of data, then their CRC. The mode is byte 0, and the area's size is in two
      // halves, the low one at 5 and the high one at 9.
      if (body_length != 17 || Crc32({body, 13}) != Get32(body + 13)) {
        Respond(RSP_SETUP, RC_PARSING_ERROR, 0, {});
        return;
      }
      if (f.cable_pull == CablePull::kAtSetup) {
        link_.DropDsr();
        return;
      }
      report_.setup_seen = true;
      report_.mode = body[0];
      report_.area_size = Get32(body + 5) | std::uint64_t{Get32(body + 9)} << 32;
      // The size comes from the host and is about to be allocated, so it is limited to 64 MiB
      // first.
      if (report_.area_size > (64ull << 20)) {
        Respond(RSP_SETUP, RC_TOTAL_SIZE_ERROR, 0, {});
        return;
      }
      // Every setup starts over with a flash of FF bytes, so a segment that is never written shows
      // up in the comparison. The counted faults are loaded again as well.
      flash_.assign(report_.area_size, 0xFF);
      expected_segment_ = 0;
      seg_errors_left_ = f.seg_error_count;
      bad_crcs_left_ = f.bad_crc_count;
      drops_left_ = f.drop_count;
      Bytes rsp(111, 0);
      rsp[0] = static_cast<std::uint8_t>(f.wrong_mode_echo ? !body[0] : body[0]);
      const std::string bsp = config_.hwver;
      // A longer hardware text is cut at 64 bytes to stay clear of the fields behind it; a shorter
      // one is followed by zeros.
      std::memcpy(&rsp[1], bsp.data(), std::min<std::size_t>(64, bsp.size()));
      PutPacked(&rsp[65], 2024, 1, 15, 12, 34, 56);
      std::memcpy(&rsp[70], "ZRT_SAT_1.2.3___", 16);
      PutPacked(&rsp[86], 2024, 1, 15, 12, 34, 56);
      Put32(&rsp[107], Crc32({rsp.data(), 107}));
      Respond(RSP_SETUP, RC_OK, 0, rsp);
      return;
    }
    case CMD_WRITE: {
      // Rounded up so that a short last segment counts: 200000 bytes make 4 segments, and the
      // cable is pulled at segment 2.
      const int segments = static_cast<int>((report_.area_size + kSegment - 1) / kSegment);
      if (f.cable_pull == CablePull::kMidTransfer && seg == segments / 2) {
        link_.DropDsr();
        return;
      }
      if (seg == f.vanish_segment) {  // unplugged: the port hangs up and its name goes
        link_.UsbDetach();
        return;
      }
      // No answer and nothing written: the host must time out and send the segment again. Once the
      // drops are used up, it goes through.
      if (seg == f.drop_segment && drops_left_ > 0) {
        --drops_left_;
        return;
      }
      if (seg == f.seg_error_segment && seg_errors_left_ > 0) {
        --seg_errors_left_;
        const int names = f.seg_error_names >= 0 ? f.seg_error_names : expected_segment_;
        Respond(RSP_WRITE, RC_SEG_ERROR, static_cast<std::uint16_t>(names), {});
        return;
      }
      // With segment 3 expected, 5 is refused with 3 named, while 2 is accepted and written again.
      // A host that missed an answer can therefore repeat a segment.
      if (seg > expected_segment_) {  // a gap: ask for the one missing
        Respond(RSP_WRITE, RC_SEG_ERROR, static_cast<std::uint16_t>(expected_segment_), {});
        return;
      }
      Bytes raw(r_body);
      uLongf n = raw.size();
      // n goes in as the room available and comes back as the bytes unpacked, so data shorter than
      // the header promised is refused too.
      if (r_body > kSegment || uncompress(raw.data(), &n, body, body_length) != Z_OK || n != r_body) {
        Respond(RSP_WRITE, RC_UNCOMPRESS_ERROR, seg, {});
        return;
      }
      const std::uint64_t at = std::uint64_t{seg} * kSegment;
      // The last segment may be short but must end inside the area: with 200000 bytes, segment 3
      // starts at 196608 and has room for 3392.
      if (at + r_body > flash_.size()) {
        Respond(RSP_WRITE, RC_SIZE_ERROR, seg, {});
        return;
      }
      std::memcpy(flash_.data() + at, raw.data(), raw.size());
      ++report_.segments_written;
      // A repeated earlier segment must not move the expectation back.
      expected_segment_ = std::max(expected_segment_, seg + 1);
      report_.flash_time_ms += config_.flash_ms;
      // The data is already in the flash; only the answer is spoiled, so the host's repeat simply
      // writes the same segment again.
      const bool corrupt = seg == f.bad_crc_segment && bad_crcs_left_ > 0;
      if (corrupt) --bad_crcs_left_;
      Respond(RSP_WRITE, RC_OK, seg, {}, corrupt, config_.flash_ms);
      return;
    }
    case CMD_FINISH: {
      if (body_length != 50 || Crc32({body, 46}) != Get32(body + 46)) {
        Respond(RSP_FINISH, RC_PARSING_ERROR, 0, {});
        return;
      }
      if (f.cable_pull == CablePull::kAtFinish) {
        link_.DropDsr();
        return;
      }
      report_.finished = true;
      // Compared again at every finish, so a repeated one raises the counts too.
      Compare();
      ++report_.finishes;
      if (report_.flash_matches) ++report_.matching_finishes;
      Respond(RSP_FINISH, RC_OK, 0, {}, false, config_.finish_ms);
      report_.finish_ms = link_.NowMs();
      if (config_.runs_received_image) {
        // Set 200 ms behind the finishing work, leaving the answer time to go out before the port
        // detaches.
        link_.After(config_.finish_ms + 200, [this] { RestartIntoReceived(); });
      }
      return;
    }
    default:
      Respond('d', RC_COMMAND_ERROR, seg, {});
      return;
  }
}

// Takes the versions from the flash, not from the configured image, so later AT answers show what
// was really written. A text that cannot be parsed leaves the old version in place.
void HandsetModel::RestartIntoReceived() {
  const NoLog quiet;
  ScanImageTexts(flash_, [&](ImageText which, std::string_view text) {
    if (which == ImageText::kBsp && report_.mode == 1) {
      config_.hwver = std::string(CText(text));
    } else if (which == ImageText::kStack) {
      stack_version_s v;
      if (!parse_binary_stack_version(text, v, quiet)) return;
      // The handset's own form of the stack text; its build date stays as it was.
      const std::size_t blank = config_.stack.find(' ');
      // Whatever follows the first blank of the old text is kept, blank included; without a blank
      // only the new version remains.
      config_.stack = StrPrintf("QV_SAT_MRL_V%u.%u.%u", v.major, v.minor, v.patch) +
                      (blank == std::string::npos ? std::string() : config_.stack.substr(blank));
    } else if (which == ImageText::kMmi) {
      mmi_version_s v;
      if (!parse_mmi_version(text, 0, v) || !v.valid) return;
      const char* month = v.month < kMonthTable.size() ? kMonthTable[v.month] : "Jan";
      config_.mmi = StrPrintf("%u.%u_XX_MRL_%s %d %d %02d:%02d:%02d", v.major, v.minor, month, v.day,
                              v.year, v.hour, v.minute, v.second);
    }
  });
  // The new state and the empty buffers are in place before the port goes, so nothing of the old
  // session is left when it comes back.
  state_ = State::kFirmware;
  line_.clear();
  rx_.clear();
  link_.UsbDetach();
  if (config_.reset_ms <= 0) {
    link_.UsbAttach();
  } else {
    link_.After(config_.reset_ms, [this] { link_.UsbAttach(); });
  }
}

void HandsetModel::Compare() {
  const auto area = ExpectedArea(config_.image, report_.mode);
  // The sizes are compared first, because std::equal reads as many bytes from the area as the
  // flash holds. Without a configured image there is never a match.
  report_.flash_matches = !config_.image.empty() && flash_.size() == area.size() &&
                          std::equal(flash_.begin(), flash_.end(), area.begin());
  report_.first_difference = -1;
  if (!report_.flash_matches) {
    // If one side is just the beginning of the other, the difference is given as the shorter
    // length: 65536 good bytes of 131072 give 65536. A match leaves -1.
    const std::size_t n = std::min(flash_.size(), area.size());
    std::size_t i = 0;
    while (i < n && flash_[i] == area[i]) ++i;
    report_.first_difference = static_cast<std::int64_t>(i);
  }
}

std::string HandsetModel::ReportJson() const {
  nlohmann::ordered_json frames = nlohmann::ordered_json::object();
  for (const auto& [cmd, count] : report_.frames) frames[std::string(1, cmd)] = count;
  const nlohmann::ordered_json j = {
      {"frames", std::move(frames)},
      {"segments_written", report_.segments_written},
      {"mode", report_.mode},
      {"area_size", report_.area_size},
      {"finished", report_.finished},
      {"flash_matches", report_.flash_matches},
      {"finishes", report_.finishes},
      {"matching_finishes", report_.matching_finishes},
      {"first_difference", report_.first_difference},
      {"start_ms", report_.start_ms},
      {"finish_ms", report_.finish_ms},
      {"line_bytes", report_.line_bytes},
      {"flash_time_ms", report_.flash_time_ms},
      {"commands", report_.commands.size()},
  };
  // Command bytes come off the line and may not be valid UTF-8 as keys; the replace handler writes
  // a substitute where dump would otherwise throw.
  return j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qv::sim
