// Running the project's programs from tests: arguments, extra environment, output
// captured in files, a time limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A registry file (QV_REGISTRY_FILE) in which `port` is the machine's one FTDI cable,
// as the tests against the simulator give it to the upgrader.
void WriteSimulatorRegistry(const std::string& file, const std::string& port);
// The same with several cables, one adapter each, in this order.
void WriteSimulatorRegistry(const std::string& file, const std::vector<std::string>& ports);

// For a test that must run in a fresh process of this test program (no thread stacks
// left over for the C library to reuse, say): outside one, runs the current test
// again in a fresh process and returns its exit status (-1 when it did not exit);
// inside one, returns std::nullopt and the test goes on there, ending with _exit.
std::optional<int> RunInFreshProcess();
// Limits the address space to what this process maps now plus `room` bytes: no room
// for another thread's stack. False when the limit could not be set.
bool LimitAddressSpace(std::size_t room);

// Polls `done` until it holds or `timeout_ms` have passed; whether it held.
bool WaitFor(const std::function<bool()>& done, int timeout_ms);
// Whether a signal sent to process `pid` is still pending, its handler not yet run.
bool SignalPending(pid_t pid);

class Process {
 public:
  // With `stdout_pipe` the standard output is a pipe whose reading end the test holds
  // (stdout_fd), instead of a file.
  // With `stdin_path` (a terminal, say) the standard input is that file instead of
  // /dev/null.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_dir, const std::string& name, bool stdout_pipe = false,
          const std::string& stdin_path = "");
  ~Process();

  // Waits up to `timeout_ms` for the exit; the exit code, or -1 on a time-out (the
  // process is then killed) or a signal.
  int Wait(int timeout_ms);
  // Without waiting: whether the process has ended, with its exit code in `code`
  // (-1 for a signal).
  bool Poll(int& code);
  void Terminate();
  void Signal(int signo);
  bool running() const { return pid_ > 0 && status_ == -1; }
  pid_t pid() const { return pid_; }
  // The reading end of the standard output's pipe; -1 without one or once closed.
  int stdout_fd() const { return stdout_fd_; }
  // A writing end of that pipe kept by the test (non-blocking): what it writes takes
  // room the process's output would need. -1 without a pipe.
  int stdout_writer_fd() const { return stdout_writer_fd_; }
  void CloseStdoutWriter();
  void CloseStdout();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds `text`.
  bool WaitForOutput(const std::string& text, int timeout_ms) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  int status_ = -1;
  int stdout_fd_ = -1;
  int stdout_writer_fd_ = -1;
};

}  // namespace qv::test
