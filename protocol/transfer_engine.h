// The transfer of the chosen image area once the handset is in its download mode:
// setup, compressed 64 KiB segments, finish, each answered by the handset, with
// response timers, retransmission and progress. Runs on the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "image/image_buffer.h"
#include "log/log_book.h"
#include "log/log_writer.h"
#include "platform/win_types.h"
#include "protocol/packet.h"
#include "protocol/transfer_host.h"
#include "protocol/transfer_stats.h"

namespace qv {

// The engine's response timers and their periods.
inline constexpr UINT IDT_SETUP_RESPONSE = 2;
inline constexpr UINT IDT_WRITE_RESPONSE = 4;
inline constexpr UINT IDT_FINISH_RESPONSE = 5;
inline constexpr std::int64_t kSetupResponseMs = 30000;
inline constexpr std::int64_t kFinishResponseMs = 30000;

// What one transfer sends: the image with its chosen area, and what the finish
// body and the setup response need to know of the two versions.
struct TransferJob {
  const image_buffer_s* image = nullptr;
  bool handset_bsp_valid = false;  // the setup response carries the handset's BSP text
  std::string image_stack;         // the image's stack version text
};

class TransferEngine {
 public:
  TransferEngine(TransferHost& host, const LogWriter& log);

  void SendSetup(TransferJob job);
  // A packet delivered by the serial port while the download phase is on. Returns
  // whether it was handled (false only for a setup response with the wrong mode).
  bool OnPacket(std::span<const std::uint8_t> packet);
  // A response timer expired, or a response failed.
  void Retransmit();
  // The last frame sent was the finish request: the handset has every segment and its
  // answer says whether it took the image.
  bool FinishSent() const { return Tx_header.cmd == CMD_FINISH; }
  // From now on a failed or missing answer sends nothing again: the engine gives up,
  // its timer killed, and gave_up() says so (a stop waits for one answer only).
  void EndRetries() { no_retries_ = true; }
  bool gave_up() const { return gave_up_; }
  // The write response time-out at the session's baud rate.
  std::int64_t WriteResponseTimeout() const;
  // Back to the start of a session.
  void Reset();
  // What the transfers since the last clear did.
  const TransferStats& stats() const { return stats_; }
  void ClearStats() { stats_ = {}; }

  int m_nCurDataCount = 0;
  int m_nReTransmitCount = 0;
  std::uint8_t m_nRxResult = 0;
  PacketHeader Tx_header, Rx_header;
  SetupResponse setup_response;

  std::span<const std::uint8_t> last_frame() const { return {m_TxPacket.data(), m_nTxPacketLen}; }

  // For tests: the local time of the finish body and the dump files, and their folder.
  void SetTimeSource(std::function<LocalTime()> now) { now_ = std::move(now); }
  void SetDumpFolder(std::string folder) { dump_folder_ = std::move(folder); }

 private:
  void SendSegment();
  bool PrepareSegment(std::uint32_t& raw_length, std::uint32_t& body_length);
  void SendFinish();
  void Send(std::int64_t timer_period);
  void DumpSegment(std::span<const std::uint8_t> compressed, std::span<const std::uint8_t> raw);
  // Ends the session on a failure of our own (nothing can be sent).
  void Fail(const char* why);
  BuildTime Now() const;
  unsigned TimerOf(std::uint8_t cmd) const;
  std::int64_t PeriodOf(std::uint8_t cmd) const;

  TransferHost& host_;
  const LogWriter& log_;
  bool no_retries_ = false;  // EndRetries
  bool gave_up_ = false;
  TransferJob job_;
  TransferStats stats_;
  std::vector<std::uint8_t> m_TxPacket;
  std::size_t m_nTxPacketLen = 0;
  std::function<LocalTime()> now_;
  std::string dump_folder_ = ".";
};

}  // namespace qv
