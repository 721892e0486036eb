// The worker on its own thread, in real time.
#include "session/upgrade_proc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "serial/posix_serial_backend.h"
#include "platform/messages.h"
#include "support/process.h"
#include "support/recording_front_end.h"

namespace qv {
namespace {

TEST(UpgradeProc, StartsReportsReadyAndEndsOnClose) {
  test::RecordingFrontEnd front;
  PosixSerialBackend backend;
  LogBook book;
  // The worker's loop keeps its creator's time (a station's, a test's).
  VirtualClock clock(5000);
  WorkerServices services{.front_end = front, .serial = backend, .log_book = book};
  services.clock = &clock;
  CUpgradeProc proc(services);
  ASSERT_EQ(proc.Start(), 0);
  ASSERT_TRUE(front.WaitFor(WM_USER_WORKER_READY, 5000));
  ASSERT_NE(proc.worker(), 0u);
  EXPECT_EQ(&proc.worker_object()->loop().clock(), &clock);
  EXPECT_NE(book.Text().find(" Initalization.\r\n"), std::string::npos);

  // A message posted from this thread is handled on the worker's.
  PostMessage(proc.worker(), WM_USER_DEV_MODE, 0, DEV_MODE_ON);
  PostMessage(proc.worker(), WM_USER_LOG_VIEW, 0, LOG_VIEW_TOGGLE);
  PostMessage(proc.worker(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(front.WaitFor(WM_USER_THREAD_END, 5000));
  proc.Join();
  EXPECT_TRUE(front.log_window_visible());
  EXPECT_EQ(proc.worker(), 0u);
  const auto messages = front.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.front().msg, WM_USER_WORKER_READY);
  EXPECT_EQ(messages.back().msg, WM_USER_THREAD_END);
}

// The port setup stays open as long as the user likes; the log window's key and the
// development switch are handled meanwhile, not after OK.
TEST(UpgradeProc, TheKeysWorkWhileThePortSetupIsOpen) {
  struct Front final : test::RecordingFrontEnd {
    std::optional<PortSetupChoice> RunPortSetupDialog() override {
      open = true;
      MessageLoop::Wait(answered, 10000);  // as the window's bridge waits for the dialog
      return std::nullopt;
    }
    Completion answered;
    std::atomic<bool> open{false};
  } front;
  PosixSerialBackend backend;
  LogBook book;
  CUpgradeProc proc(WorkerServices{.front_end = front, .serial = backend, .log_book = book});
  ASSERT_EQ(proc.Start(), 0);
  ASSERT_TRUE(front.WaitFor(WM_USER_WORKER_READY, 5000));
  PostMessage(proc.worker(), WM_USER_DEV_MODE, 0, DEV_MODE_ON);
  PostMessage(proc.worker(), WM_USER_PORT_SETUP, 0, 0);
  const auto until = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return front.open.load(); }));
  PostMessage(proc.worker(), WM_USER_LOG_VIEW, 0, LOG_VIEW_TOGGLE);
  EXPECT_TRUE(until([&] { return front.log_window_visible(); }));
  EXPECT_FALSE(front.answered.IsDone());  // the dialog is still open
  front.answered.Signal();
  PostMessage(proc.worker(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(front.WaitFor(WM_USER_THREAD_END, 5000));
  proc.Join();
}

// Without room for the worker's thread the start fails with the system's error and a
// line in the log, instead of an exception that ends the program. The limit is set in
// a fresh process (a forked one would reuse the stacks of threads already ended).
TEST(UpgradeProc, NoRoomForTheThreadFailsTheStartInWords) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own address-space reservations defeat the limit";
#else
  if (const auto status = test::RunInFreshProcess()) {
    EXPECT_EQ(*status, 0);
    return;
  }
  test::RecordingFrontEnd front;
  PosixSerialBackend backend;
  LogBook book;
  CUpgradeProc proc(WorkerServices{.front_end = front, .serial = backend, .log_book = book});
  if (!test::LimitAddressSpace(2 * 1024 * 1024)) _exit(11);
  if (proc.Start() != EAGAIN) _exit(12);
  if (book.Text().find("worker thread could not be started") == std::string::npos) _exit(13);
  if (!front.messages().empty()) _exit(14);
  _exit(0);
#endif
}

}  // namespace
}  // namespace qv
