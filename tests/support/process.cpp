/*
 * Starts programs as child processes, captures what they print, and ends and reaps them. The
 * constructor prepares files, pipe, arguments and environment, then forks and executes. From then
 * on pid_ and status_ carry the state: status_ stays -1 until waitpid has collected the child, and
 * signals are sent only while it does. Standard output goes either to a file, read by Stdout and
 * WaitForOutput, or to a pipe the test reads itself. The free functions poll conditions, rerun a
 * test in a fresh process, limit memory and write registry files for the simulator.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace qv::test {
namespace {

// Upgraders started by one test process share a lock folder of their own: tests that
// run side by side use the same adapter serial numbers and must not lock each other out.
std::string TestLockDir() {
  // Chosen once, on the first call, so all children of this test process get the same folder. An
  // empty result means none could be made, and the constructor then sets no variable.
  static const std::string dir = [] {
    if (const char* set = std::getenv("QV_LOCK_DIR"); set != nullptr && set[0] != '\0') return std::string(set);
    char name[] = "/tmp/qv-test-locks-XXXXXX";
    if (mkdtemp(name) == nullptr) return std::string();
    // Children that run as another user (ordinary-user reruns) lock there too.
    chmod(name, 01777);
    return std::string(name);
  }();
  return dir;
}

}  // namespace

// All strings and arrays are built before the fork. Other threads may hold locks such as the
// allocator's at that moment, so the child makes only plain system calls until execve.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& output_dir, const std::string& name, bool stdout_pipe,
                 const std::string& stdin_path)
    : out_path_(output_dir + "/" + name + ".out"), err_path_(output_dir + "/" + name + ".err") {
  // The files are emptied before the child exists: a test that looks at them at once
  // must not see what an earlier process of the same name left there.
  for (const std::string* path : {&out_path_, &err_path_}) {
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children; dup2 clears the flag on the copy that
  // becomes standard output. If no pipe can be made, output goes to the file instead.
  if (stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // An inherited variable that the caller also sets is left out, so the child does not see two
    // entries for one name.
    if (env.count(key) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // A folder given by the caller or already in the environment takes precedence.
  if (const std::string locks = TestLockDir(); !locks.empty() && env.count("QV_LOCK_DIR") == 0 &&
                                               std::getenv("QV_LOCK_DIR") == nullptr) {
    env_strings.push_back("QV_LOCK_DIR=" + locks);
  }
  // These arrays point into argv and env_strings, which must not change before execve.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // If the fork fails, pid_ is -1: Wait returns -1 at once, Poll returns false, and no signal is
  // sent.
  pid_ = fork();
  if (pid_ == 0) {
    const int out = pipe_fds[1] >= 0 ? pipe_fds[1]
                                      : open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // O_NOCTTY keeps a terminal given as input from becoming the child's controlling terminal.
    const int null = stdin_path.empty() ? open("/dev/null", O_RDONLY)
                                        : open(stdin_path.c_str(), O_RDWR | O_NOCTTY);
    dup2(null, STDIN_FILENO);
    // The first argument is used as the path itself, with no search in PATH, so argv must not be
    // empty.
    execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and buffered output copied
    // from the test process; the test sees exit code 127.
    _exit(127);
  }
  if (pipe_fds[1] >= 0) {
    // Opened afresh, not duplicated: non-blocking must not spread to the child's end.
    const std::string end = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    stdout_writer_fd_ = open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The child has its own copy by now. The reader still gets no end of file until
    // stdout_writer_fd_ is closed too.
    close(pipe_fds[1]);
  }
  stdout_fd_ = pipe_fds[0];
}

Process::~Process() {
  CloseStdout();
  // A child not yet collected is killed and waited for, so neither a running process nor a zombie
  // outlives the object.
  if (pid_ > 0 && status_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Process::Wait(int timeout_ms) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(timeout_ms);
  // waitpid has no time limit, hence the polling every 20 ms. The child is checked before the
  // deadline, so even a zero time-out notices one that has already ended.
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      // Storing the status marks the child as collected, so the destructor and Signal leave the
      // pid alone.
      waitpid(pid_, &status_, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

bool Process::Poll(int& code) {
  if (pid_ <= 0) return false;
  // The status can be collected only once, so it is kept and later calls give the same answer.
  // While the child runs, `code` is left untouched.
  if (status_ == -1) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
  }
  code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  return true;
}

void Process::Signal(int signo) {
  // Once the child is collected the system may give its pid to another process, which must not get
  // the signal.
  if (pid_ > 0 && status_ == -1) kill(pid_, signo);
}

void Process::CloseStdoutWriter() {
  if (stdout_writer_fd_ >= 0) close(stdout_writer_fd_);
  stdout_writer_fd_ = -1;
}

// With no reader left, further output from the process raises SIGPIPE or fails with EPIPE.
void Process::CloseStdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stdout_writer_fd_ >= 0) close(stdout_writer_fd_);
  stdout_fd_ = stdout_writer_fd_ = -1;
}

void Process::Terminate() {
  if (pid_ > 0 && status_ == -1) kill(pid_, SIGTERM);
}

// Gives what the file holds at this moment, possibly while the process is still writing; a file
// that cannot be opened reads as empty.
static std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// When output goes to a pipe this file stays empty, so WaitForOutput finds nothing there either.
std::string Process::Stdout() const { return ReadAll(out_path_); }
std::string Process::Stderr() const { return ReadAll(err_path_); }

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(timeout_ms);
  for (;;) {
    // Tested at least once, even with a zero time-out.
    if (done()) return true;
    if (steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool SignalPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The process's own pending set, and each thread's (the main thread's here).
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      // The mask is hexadecimal, with bit n-1 for signal n: a pending SIGTERM (15) shows as 4000.
      // Any pending signal counts, not one in particular. stoull skips the tab after the label.
      if (std::stoull(line.substr(7), nullptr, 16) != 0) return true;
    }
  }
  return false;
}

bool Process::WaitForOutput(const std::string& text, int timeout_ms) const {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, timeout_ms);
}

std::optional<int> RunInFreshProcess() {
  constexpr const char* kMarker = "QV_FRESH_PROCESS";
  // The marker is set only in the rerun, which therefore takes this exit and carries on with the
  // test body.
  if (std::getenv(kMarker) != nullptr) return std::nullopt;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Selects just the running test, as in "--gtest_filter=Suite.Name", so this must be called from
  // within a test.
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Set after the fork, so the parent's environment stays without the marker and its later tests
    // can rerun too.
    setenv(kMarker, "1", 1);
    execl("/proc/self/exe", "test", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool LimitAddressSpace(std::size_t room) {
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  const bool read = std::fscanf(statm, "%ld", &pages) == 1;
  std::fclose(statm);
  if (!read) return false;
  // The first number in statm is the mapped size in pages: 1000 pages of 4096 bytes make 4096000,
  // to which `room` is added.
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // The hard limit drops as well, and an unprivileged process cannot raise it again, so use this
  // in a process that ends with the test.
  const rlimit limit{now + room, now + room};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

void WriteSimulatorRegistry(const std::string& file, const std::string& port) {
  WriteSimulatorRegistry(file, std::vector<std::string>{port});
}

void WriteSimulatorRegistry(const std::string& file, const std::vector<std::string>& ports) {
  std::ofstream out(file);
  out << "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Backslashes are doubled in the file, as registry text requires. For a first port COM3 the
    // line is "\\Device\\VCP0"="COM3".
    out << "\"\\\\Device\\\\VCP" << i << "\"=\"" << ports[i] << "\"\n";
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Each port gets its own adapter serial by position, SIMA, SIMB and so on, which gives letters
    // for up to 26 ports.
    out << "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIM"
        << static_cast<char>('A' + i) << "\\0000\\Device Parameters]\n\"PortName\"=\"" << ports[i]
        << "\"\n";
  }
}

}  // namespace qv::test
