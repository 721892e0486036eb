// What the transfer engine needs from the session that runs it: the wire, its
// response timers, the main window's progress, the session's end and two live
// settings. The engine knows nothing else of the session.
#pragma once

#include <cstdint>
#include <span>

#include "platform/front_end.h"
#include "platform/win_types.h"

namespace qv {

class TransferHost {
 public:
  virtual ~TransferHost() = default;

  // Writes one frame to the handset.
  virtual void WriteFrame(std::span<const std::uint8_t> frame) = 0;
  // Whatever has been received and not read yet is stale: drop it.
  virtual void DiscardReceived() = 0;
  // The handset answers in lines again, not in packets.
  virtual void BackToLines() = 0;

  // Arms or kills a response timer, with its log line.
  virtual void SetTimerLogged(UINT id, std::int64_t period_ms) = 0;
  virtual void KillTimerLogged(UINT id) = 0;

  // Progress and the end of the upgrade, for the main window.
  virtual void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Ends the session, for the cause given.
  virtual void Disconnect(const EndCause& cause) = 0;
  // The handset took the whole image: its session has ended as upgraded; the completion
  // box (WM_USER_END with `string`) is the front end's last message of it.
  virtual void Completed(int string) = 0;

  // The session's baud rate, which sets the write response time-out.
  virtual int BaudRate() const = 0;
  // Each segment is also written to files (a development aid).
  virtual bool DumpSegments() const = 0;
};

}  // namespace qv
