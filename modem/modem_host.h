// What the modem procedure needs of the main window: it drives the window's status
// text, progress bar and buttons itself, from its own thread, and asks its questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/front_end.h"

namespace qv {

class ModemHost {
 public:
  virtual ~ModemHost() = default;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetProgressRange(int low, int high) = 0;
  virtual void SetProgress(int position) = 0;
  virtual int ProgressPosition() const = 0;
  virtual void SetProgressText(const std::string& text) = 0;
  virtual void SetProgressColour(std::uint32_t rgb) = 0;  // 0xRRGGBB
  virtual void EnableStartOpen(bool enable) = 0;          // START and OPEN
  virtual void EnableStart(bool enable) = 0;
  virtual void EnableControls(bool enable) = 0;           // the six of enable_controls
  virtual void Message(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  virtual bool AskOkCancel(const std::string& text) = 0;
  // The end-of-upgrade dialog: 1 "&Upgrade", 2 "Exit".
  virtual int EndDialog() = 0;
  virtual void RequestClose() = 0;
  // Ends the program through its ordinary exit path with this exit status.
  virtual void ExitProgram(int status) = 0;
  // START passed its file check: the window notes that an upgrade was started and
  // keeps the states of its option boxes.
  virtual void MarkStarted() = 0;
  virtual void DataToCtrl() = 0;
  // OPEN's check of the chosen file on the worker (open_image): the path of the modem
  // image it prepared, or nothing when it refused the file.
  virtual std::optional<std::string> PrepareModemImage(const std::string& path) = 0;
  virtual bool automatic_mode() const = 0;
  virtual void set_automatic_mode(bool on) = 0;
  // The procedure's upgrade thread has ended and its account (ModemProcedure::ending) is
  // final; called on that thread, as its last act.
  virtual void ModemThreadEnded() {}
};

}  // namespace qv
