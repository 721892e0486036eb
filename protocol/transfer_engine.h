// The transfer of the chosen image area once the handset is in its download mode:
// setup, compressed 64 KiB segments, finish, each answered by the handset, with
// response timers, retransmission and progress. Runs on the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "log/log_book.h"
#include "protocol/packet.h"

namespace qv {

class CUpgradeWorker;

class TransferEngine {
 public:
  explicit TransferEngine(CUpgradeWorker& worker);

  void SendSetup();
  // A packet delivered by the serial port while the download phase is on. Returns
  // whether it was handled (false only for a setup response with the wrong mode).
  bool OnPacket(std::span<const std::uint8_t> packet);
  // A response timer expired, or a response failed.
  void Retransmit();
  // The write response time-out at the session's baud rate.
  std::int64_t WriteResponseTimeout() const;
  // Back to the start of a session.
  void Reset();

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

  CUpgradeWorker& w_;
  std::vector<std::uint8_t> m_TxPacket;
  std::size_t m_nTxPacketLen = 0;
  std::function<LocalTime()> now_;
  std::string dump_folder_ = ".";
};

}  // namespace qv
