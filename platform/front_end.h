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
#include <utility>

#include "platform/win_types.h"

namespace qv {

enum class BoxIcon { kNone, kError, kWarning, kInformation, kQuestion };

// How an upgrade session (or the modem procedure) ended.
enum class EndResult {
  kUpgraded,     // the handset confirmed the whole image
  kRefused,      // this image is not for this handset, or the file cannot be used
  kDeclined,     // the user answered "no" (the same version, the modem start)
  kFailed,       // the upgrade was tried and did not complete
  kInterrupted,  // the program was told to stop
  kNoHandset,    // no handset answered (several count as a failure)
  kInfo,         // the handset's versions were read and nothing was sent (--info)
  // The handset took the whole image, but read again after its restart (--confirm) it
  // does not run it, or did not answer: a failure.
  kNotConfirmed,
};
// The word reports and tables give for it: "upgraded", "refused", "declined",
// "failed", "interrupted", "no handset", "info", "not confirmed".
const char* EndResultWord(EndResult result);

// The one account of an end, given by the session's last step: the front ends say
// this, and infer nothing from the boxes or texts they were shown on the way.
struct SessionEnding {
  EndResult result = EndResult::kFailed;
  int string = 0;       // the string the window shows for it in a box (0: none)
  std::string reason;   // in the user's words (for a success, the completion text)
  // The port error that decided it (no permission on the only candidate, say); empty
  // when none did.
  std::string port_error;
  bool operator==(const SessionEnding&) const = default;
};

// The words of a stop, and of one that came once the handset was told to enter its
// download mode (it may wait there for the image). Every front end says them from here.
inline constexpr char kInterruptedText[] = "Interrupted.";
inline constexpr char kInterruptedInDownloadText[] =
    "Interrupted. The handset may still be in its download mode: run the upgrade again.";
// The modem procedure knows its handset runs the download mode when it is stopped.
inline constexpr char kStoppedInDownloadMode[] =
    "The handset waits in its download mode: run the upgrade again to complete it.";

// Why a session ends, as the part that ends it knows it. The session's last step
// builds its SessionEnding from this alone.
struct EndCause {
  EndResult result = EndResult::kFailed;
  // The string shown in a box as the buttons come back (0: none; -1: the main window is
  // sent nothing, as after a device check that found no handset).
  int box = 0;
  // In the user's words; empty: the text of the string that says why.
  std::string reason;
  // A string shown before the end that says why (a refusal's box); 0: the box above.
  int string = 0;

  static EndCause Box(EndResult result, int box) { return {result, box, {}, 0}; }
  static EndCause Words(EndResult result, std::string reason, int string = 0) {
    return {result, 0, std::move(reason), string};
  }
};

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

  // The session ended, as `end` says: called once per upgrade session (and once per
  // device check that ends the search without a single handset), on the worker's
  // thread, after every other message of that session. A window that shows its boxes
  // needs nothing more; the other front ends read the end from here alone.
  virtual void OnSessionEnd(const SessionEnding& end) { (void)end; }

  // Why a port could not be used, in the user's words, as soon as a session meets it
  // (once for each new text; worker's thread): a search goes on trying for a while, and
  // a user without access to the port should not wait for its end to learn why.
  virtual void OnPortError(const std::string& words) { (void)words; }
};

}  // namespace qv
