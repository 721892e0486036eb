// Letting go of a port and waiting for its output, on a driver that behaves as
// USB-serial drivers do: no output flush, and a handset holding CTS low keeps every
// queued byte (and with them a drain and the close) waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "serial/tty_control.h"

namespace qv {
namespace {

class UsbSerialDriver final : public TtyControl {
 public:
  // The close of a device with output queued behind flow control waits this long.
  static constexpr int kClosingWaitMs = 30000;

  void SetHardwareFlowControl(bool on) override {
    std::lock_guard lock(mu_);
    calls_.push_back(on ? "flow on" : "flow off");
    flow_control_ = on;
    if (!on && !device_stuck_) queued_ = 0;  // nothing holds the bytes back: they leave
    cv_.notify_all();
  }
  void FlushOutput() override {
    std::lock_guard lock(mu_);
    calls_.push_back("flush");  // and nothing happens: the driver has no such thing
  }
  void Drain() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return queued_ == 0 || interrupted_; });
    drain_returned_ = true;
  }
  void InterruptDrain() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void ClearExclusive() override {
    std::lock_guard lock(mu_);
    calls_.push_back("exclusive off");
    exclusive_ = false;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    calls_.push_back("close");
    close_waited_ms_ = queued_ > 0 && flow_control_ && cts_held_ ? kClosingWaitMs : 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool cts_held_ = true;
  bool device_stuck_ = false;  // takes nothing at all, flow control or not
  bool flow_control_ = true;
  int queued_ = 4096;
  bool interrupted_ = false;
  bool drain_returned_ = false;
  bool exclusive_ = true;
  int close_waited_ms_ = -1;
};

TEST(TtyControlTest, AStalledHandsetDoesNotHoldTheClose) {
  UsbSerialDriver driver;
  ReleaseTty(driver);
  EXPECT_EQ(driver.close_waited_ms_, 0);
  EXPECT_FALSE(driver.exclusive_);
  EXPECT_EQ(driver.calls_, (std::vector<std::string>{"flow off", "flush", "exclusive off", "close"}));
}

TEST(TtyControlTest, ADrainThatRunsOutOfTimeIsEndedAndJoinedNotLeftBehind) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "a device that takes nothing" : "CTS held low");
    UsbSerialDriver driver;
    driver.device_stuck_ = stuck;
    auto result = std::async(std::launch::async, [&] { return DrainWithin(driver, 50); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    std::lock_guard lock(driver.mu_);
    // The helper's wait is over when the drain returns: nothing holds the device.
    EXPECT_TRUE(driver.drain_returned_);
    EXPECT_EQ(driver.interrupted_, stuck);
    // The port goes on at its new rate with flow control as before.
    EXPECT_TRUE(driver.flow_control_);
  }
}

TEST(TtyControlTest, AnEmptyLineDrainsInTime) {
  UsbSerialDriver driver;
  driver.queued_ = 0;
  EXPECT_TRUE(DrainWithin(driver, 5000));
  EXPECT_TRUE(driver.calls_.empty());
}

}  // namespace
}  // namespace qv
