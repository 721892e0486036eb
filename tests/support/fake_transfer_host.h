// The session around a transfer engine, faked: it keeps what the engine asks of it
// (frames, response timers with their periods, messages for the main window, the
// session's end) and carries each frame over an in-memory line to a scripted
// handset. Run() then plays the worker's part: the handset's answers go to the
// engine packet by packet, and when none is waiting the armed response timer expires.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/messages.h"
#include "protocol/transfer_engine.h"
#include "protocol/transfer_host.h"
#include "serial/memory_serial_backend.h"
#include "support/recording_front_end.h"
#include "support/scripted_handset.h"

namespace qv::test {

class FakeTransferHost final : public TransferHost {
  // First, for the handset's port lives there.
  MemorySerialBackend backend_;

 public:
  struct Timer {
    UINT id;
    std::int64_t period_ms;
    bool operator==(const Timer&) const = default;
  };
  struct End {
    int string;
    std::size_t after_messages;  // how many messages had been posted before it
  };

  FakeTransferHost();
  ~FakeTransferHost() override;

  void WriteFrame(std::span<const std::uint8_t> frame) override;
  void DiscardReceived() override;
  void BackToLines() override { ++back_to_lines; }
  void SetTimerLogged(UINT id, std::int64_t period_ms) override;
  void KillTimerLogged(UINT id) override { armed_.erase(id); }
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override {
    messages.push_back({msg, wparam, lparam, false});
  }
  // As the worker's end of a session, it kills every timer: one the engine arms
  // after it stays armed and shows.
  void Disconnect(const EndCause& cause) override;
  void Completed(int string) override { PostToMain(WM_USER_END, 0, string); }
  std::vector<EndCause> causes;  // why each Disconnect ended the session, in order
  int BaudRate() const override { return baud; }
  bool DumpSegments() const override { return dump_segments; }

  // Until the session has ended, or nothing is left to happen: each packet the
  // handset answered goes to engine.OnPacket in order; when none is waiting, the response
  // timer due first expires (the virtual clock moves to it) and the engine
  // retransmits.
  void Run(TransferEngine& engine);

  // The response timers armed now.
  std::size_t ArmedTimers() const { return armed_.size(); }

  VirtualClock clock;
  ScriptedHandset handset;
  int baud = 460800;
  bool dump_segments = false;

  std::vector<Bytes> frames;
  std::vector<Timer> timers_set;
  std::vector<MainMessage> messages;
  std::vector<End> ends;
  int discards = 0;
  int back_to_lines = 0;

 private:
  class Answers;
  struct Armed {
    std::int64_t due_ms;
    std::int64_t period_ms;
  };

  std::shared_ptr<Answers> answers_;
  std::unique_ptr<SerialConnection> line_;
  std::map<UINT, Armed> armed_;
};

}  // namespace qv::test
