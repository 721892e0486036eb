// What an upgrade session did, kept for automation: the handset's and the image's
// version texts, the area chosen, what went over the wire and how it ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/front_end.h"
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
  // Another upgrader on this machine held the adapter of a port the session wanted: the
  // process that held it (-1: not known); 0 when none did.
  int held_by_upgrader = 0;
  // A port was left alone because no lock against other upgraders could be had (the
  // lock folder missing or not shared, say); port_error says what to mend.
  bool no_lock = false;
  // The version policy refused the image for this handset, and why where no text of
  // its own was shown.
  bool refused = false;
  std::string refusal;
  // A session that only read the handset's versions: what an upgrade with the image
  // would do ("would upgrade: stack only" …; empty without an image), and whether the
  // handset already runs that image (its MMI version and build time and its stack
  // version are the image's).
  std::string verdict;
  bool runs_image = false;
  // The image's versions in words ("MMI 1.5 built …, stack 1.2.3"), beside the handset's.
  std::string image_versions;
  // A read after an upgrade (OPTION_READ_BACK): the hardware text the handset gave
  // before it, and whether the hardware part of the one read now (the text before its
  // boot loader's version, which an upgrade may change) is the same.
  bool read_back = false;
  std::string hardware_before;
  bool same_hardware = true;
  bool ended = false;
  SessionEnding ending;  // how it ended, as its front end was told
};

// Filled on the worker's thread while a session runs; the last ended session can be
// read from any thread.
class SessionRecorder {
 public:
  // Worker thread only.
  SessionReport& current() { return current_; }
  void Begin() { current_ = {}; }
  void Publish() {
    current_.ended = true;
    std::lock_guard lock(mutex_);
    last_ = current_;
  }

  SessionReport Last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // The handset's MMI version as read in the running session, for a front end that
  // shows it before the session ends; from any thread.
  void ShareHandsetMmi() {
    std::lock_guard lock(mutex_);
    live_mmi_ = current_.handset_mmi;
  }
  std::string LiveHandsetMmi() const {
    std::lock_guard lock(mutex_);
    return live_mmi_;
  }

 private:
  SessionReport current_;
  mutable std::mutex mutex_;
  SessionReport last_;
  std::string live_mmi_;
};

}  // namespace qv
