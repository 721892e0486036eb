// The signals that ask a program to stop (SIGINT, SIGTERM, SIGHUP), turned into bytes
// on a pipe so that the program reacts to them on a thread of its choice and in
// order, never inside a signal handler. SIGPIPE is ignored meanwhile: a reader that
// went away shows as a failed write, not as the end of the program.
#pragma once

namespace qv {

class StopSignals {
 public:
  // Installs the handlers. One instance at a time.
  StopSignals();
  // Gives the signals their default actions back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool ok() const { return read_fd_ >= 0; }
  // Readable while a signal waits to be read.
  int fd() const { return read_fd_; }
  // The next signal that arrived, 0 when none waits.
  int Read();

  // The shell's exit status for a program ended by `signo`: 128 + its number.
  static int ExitStatusFor(int signo) { return 128 + signo; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace qv
