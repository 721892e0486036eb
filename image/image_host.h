// What opening, loading and judging an image need from the session: the main
// window (a reason posted with the buttons, a box, a question), the session's end,
// and what the session knows of the handset and the mode it runs in.
#pragma once

#include <string>

#include "platform/front_end.h"
#include "platform/win_types.h"

namespace qv {

class ImageHost {
 public:
  virtual ~ImageHost() = default;

  virtual void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  // Ends the session, for the cause given.
  virtual void Disconnect(const EndCause& cause) = 0;
  // A modal box; returns when it has been closed.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                              BoxIcon icon) = 0;

  // The start-up search found exactly one handset on a regular port.
  virtual bool SingleHandsetFound() const = 0;
  virtual bool DevelopmentMode() const = 0;
};

}  // namespace qv
