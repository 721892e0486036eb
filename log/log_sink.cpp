/*
 * Turns a log level into a window message and sends the line to the worker with it; other levels
 * are dropped.
 */
#include "log/log_sink.h"

#include <string>

#include "platform/front_end.h"
#include "platform/message_loop.h"
#include "platform/messages.h"

namespace qv {

void LogSink::WriteLog(std::string_view text, int level, Colour colour) const {
  UINT msg;
  switch (level) {
    case LOG_TX:
      msg = WM_USER_LOG_TX;
      break;
    case LOG_RX:
      msg = WM_USER_LOG_RX;
      break;
    case LOG_NOTE:
      msg = WM_USER_LOG_NOTE;
      break;
    default:
      return;
  }
  // SendMessage returns only after the handler has run, so a pointer to this local string stays
  // valid.
  const std::string copy(text);
  if (SendMessage(worker_, msg, reinterpret_cast<WPARAM>(&copy), static_cast<LPARAM>(colour)) ==
          0 &&
      boxes_ != nullptr) {
    boxes_->ShowMessageBox("SendMessage fail", "", BoxIcon::kNone);
  }
}

}  // namespace qv
