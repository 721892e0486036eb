// What the session worker needs from the program's front end (the GUI's main
// window, the command-line front end, or a test).
//
// Messages to the main window are posted (the front end handles them later, on its
// own thread) or sent (the worker waits for the result). Dialogs and boxes that the
// worker asks for are shown by the front end; a front end without a display answers
// them from its options.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

namespace qv {

enum class BoxIcon { kNone, kError, kWarning, kInformation, kQuestion };

struct PortSetupChoice {
  std::string port;       // port text as chosen
  std::string baud_text;  // baud text as chosen, read as a decimal number by the worker
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  virtual void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  virtual LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;

  // The modal port setup dialog; nothing when it was cancelled.
  virtual std::optional<PortSetupChoice> RunPortSetupDialog() = 0;

  // A modal box owned by no window; returns when it has been closed.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                              BoxIcon icon) = 0;

  // A box that must not block the caller (the cable-lost warning): the front end
  // shows it and returns at once.
  virtual void ShowDetachedMessageBox(const std::string& text, const std::string& caption) = 0;

  // The log window is shown or hidden.
  virtual void SetLogWindowVisible(bool visible) = 0;
};

}  // namespace qv
