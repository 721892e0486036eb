// Ctrl+C, SIGTERM and SIGHUP for the command line: a thread reads them and hands each
// to the program's main loop (through `on_signal`, which posts), so that the upgrade
// is ended in order there. Only a second Ctrl+C within two seconds of the previous
// one is acted on here: it ends the program at once, whatever the main loop is doing.
#pragma once

#include <functional>
#include <thread>

#include "platform/front_end.h"
#include "platform/stop_signals.h"

namespace qv::cli {

class SignalWatch {
 public:
  // Called on the watch's thread with the signal's number.
  explicit SignalWatch(std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Run();

  std::function<void(int)> on_signal_;
  StopSignals signals_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qv::cli
