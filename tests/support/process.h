// Running the project's programs from tests: arguments, extra environment, output
// captured in files, a time limit.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qv::test {

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_dir, const std::string& name);
  ~Process();

  // Waits up to `timeout_ms` for the exit; the exit code, or -1 on a time-out (the
  // process is then killed) or a signal.
  int Wait(int timeout_ms);
  void Terminate();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds `text`.
  bool WaitForOutput(const std::string& text, int timeout_ms) const;

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  int status_ = -1;
};

}  // namespace qv::test
