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
  // Ends the session; n is the string the main window shows (0: none).
  virtual void Disconnect(int n) = 0;
  // A modal box; returns when it has been closed.
  virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                              BoxIcon icon) = 0;

  // The start-up search found exactly one handset on a regular port.
  virtual bool SingleHandsetFound() const = 0;
  virtual bool DevelopmentMode() const = 0;

  // The image was refused for a reason its box does not tell (the file changed while
  // it was read): the words for the user, kept with the session's record.
  virtual void RefuseImage(const std::string& words) { (void)words; }
  // The program is ending: the image was left unread, and the session ends as
  // interrupted.
  virtual void LoadStopped() {}
};

}  // namespace qv
