// What an upgrade session did, kept for automation: the handset's and the image's
// version texts, the area chosen, what went over the wire and how it ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/transfer_stats.h"

namespace qv {

struct SessionReport {
  std::string port;
  int baud = 0;
  // The handset's answers to AT+HWVER, at+ggmr and AT+SYSVer, as read (without the
  // line end), and the image's three version texts as found in it.
  std::string handset_hardware, handset_stack, handset_mmi;
  std::string image_bsp, image_stack, image_mmi;
  TransferStats transfer;
  // Why the last port that could not be opened could not, in the user's words (empty
  // when every open went through or the error has no word for the user).
  std::string port_error;
  // The version policy refused the image for this handset, and why where no text of
  // its own was shown.
  bool refused = false;
  std::string refusal;
  bool ended = false;
  int end_string = 0;  // the string number the session ended with (0: none)
};

// Filled on the worker's thread while a session runs; the last ended session can be
// read from any thread.
class SessionRecorder {
 public:
  // Worker thread only.
  SessionReport& current() { return current_; }
  void Begin() { current_ = {}; }
  void Publish(int end_string) {
    current_.ended = true;
    current_.end_string = end_string;
    std::lock_guard lock(mutex_);
    last_ = current_;
  }

  SessionReport Last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  SessionReport current_;
  mutable std::mutex mutex_;
  SessionReport last_;
};

}  // namespace qv
