// The worker on its own thread, in real time.
#include "session/upgrade_proc.h"

#include <gtest/gtest.h>

#include "serial/posix_serial_backend.h"
#include "platform/messages.h"
#include "support/recording_front_end.h"

namespace qv {
namespace {

TEST(UpgradeProc, StartsReportsReadyAndEndsOnClose) {
  test::RecordingFrontEnd front;
  PosixSerialBackend backend;
  LogBook book;
  CUpgradeProc proc(WorkerServices{front, backend, book});
  proc.Start();
  ASSERT_TRUE(front.WaitFor(WM_USER_WORKER_READY, 5000));
  ASSERT_NE(proc.worker(), 0u);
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

}  // namespace
}  // namespace qv
