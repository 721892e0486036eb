/*
 * Checks when a hotplug monitor may be opened and that it can be restarted without leaving threads
 * or descriptors behind. Both tests first clear the two environment variables through scoped
 * guards, so settings of the calling shell cannot decide the outcome. Leaks are found by comparing
 * entry counts under /proc/self from before and after the monitor's life.
 */
#include "platform/hotplug_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qv {
namespace {

// Sets (or, with nullopt, unsets) a variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::size_t Entries(const char* folder) {
  std::size_t n = 0;
  // On /proc/self/fd the iterator's own descriptor is counted too, in both readings alike, so it
  // cancels out.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(HotplugMonitor, GivesNothingWhenThePortsAreNotThisMachines) {
  for (const char* variable : {"QV_REGISTRY_FILE", "QV_SYSFS_ROOT"}) {
    SCOPED_TRACE(variable);
    ScopedEnv file("QV_REGISTRY_FILE", std::nullopt);
    ScopedEnv root("QV_SYSFS_ROOT", std::nullopt);
    // Must come after the two unsets; destruction in reverse order unsets it again before the
    // original values return.
    ScopedEnv set(variable, "/nonexistent");
    std::string why;
    EXPECT_EQ(HotplugMonitor::Open(&why), nullptr);
    EXPECT_NE(why.find(variable), std::string::npos) << why;
  }
}

TEST(HotplugMonitor, StartsAndStopsPromptlyAgainAndAgainWithoutLeaks) {
  ScopedEnv file("QV_REGISTRY_FILE", std::nullopt);
  ScopedEnv root("QV_SYSFS_ROOT", std::nullopt);
  const std::size_t fds_before = Entries("/proc/self/fd");
  const std::size_t threads_before = Entries("/proc/self/task");
  {
    std::string why;
    auto monitor = HotplugMonitor::Open(&why);
    if (!monitor) GTEST_SKIP() << "no udev monitor on this machine: " << why;

    std::atomic<bool> stopped{false};
    for (int round = 0; round < 5; ++round) {
      // Cleared before Start, or a callback early in rounds two to five would see the previous
      // round's true.
      stopped = false;
      ASSERT_TRUE(monitor->Start([&] { EXPECT_FALSE(stopped.load()) << "called after Stop"; }));
      EXPECT_FALSE(monitor->Start([] {})) << "a second thread";
      EXPECT_EQ(Entries("/proc/self/task"), threads_before + 1);
      // Well below the poll's own bound: the wake-up must end the wait, not the timeout.
      const auto begin = std::chrono::steady_clock::now();
      monitor->Stop();
      stopped = true;
      EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
      EXPECT_FALSE(monitor->running());
    }
    // The destructor stops a running monitor too.
    ASSERT_TRUE(monitor->Start([] {}));
  }
  EXPECT_EQ(Entries("/proc/self/task"), threads_before);
  EXPECT_EQ(Entries("/proc/self/fd"), fds_before);
}

}  // namespace
}  // namespace qv
