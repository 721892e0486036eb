// Word from udev that a USB device or a serial port came, went or changed, so that
// station mode rescans the ports within a moment of a plug instead of on its next poll.
//
// It listens to udev's netlink monitor (events after udev's rules ran, so the device
// node exists and has its permissions) for the subsystems "tty" and "usb". It says only
// that something changed: what changed is read from a fresh registry view, as always.
//
// Open() gives nothing where the ports seen are not this machine's devices
// (QV_REGISTRY_FILE or QV_SYSFS_ROOT set) or where udev does not run; the caller then
// polls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

struct udev;
struct udev_monitor;

namespace qv {

class HotplugMonitor {
 public:
  // A monitor, or nothing with a short reason in `why_not`.
  static std::unique_ptr<HotplugMonitor> Open(std::string* why_not = nullptr);

  // Stops the thread first.
  ~HotplugMonitor();
  HotplugMonitor(const HotplugMonitor&) = delete;
  HotplugMonitor& operator=(const HotplugMonitor&) = delete;

  // Starts the thread that calls `on_change` once for each batch of pending events that
  // held an add, remove, change, bind or unbind (and when the kernel dropped events
  // because the buffer was full: a rescan is needed then too). `on_change` runs on the
  // monitor's thread: it must return quickly, be safe against the caller's other
  // threads, and neither call Stop() nor destroy the monitor; posting a message is the
  // intended use. False when already started or when no thread could be created.
  bool Start(std::function<void()> on_change);

  // Wakes and joins the thread; once it returns, `on_change` is not called again.
  // Start() may be called again afterwards. Does nothing when not started.
  void Stop();

  bool running() const { return thread_.joinable(); }

 private:
  struct UdevUnref {
    void operator()(udev* u) const;
  };
  struct MonitorUnref {
    void operator()(udev_monitor* m) const;
  };

  HotplugMonitor(std::unique_ptr<udev, UdevUnref> udev,
                 std::unique_ptr<udev_monitor, MonitorUnref> monitor, UniqueFd wake);
  void Run();
  // Receives every pending device; whether one of them is a change worth a rescan.
  bool Drain();

  std::unique_ptr<udev, UdevUnref> udev_;
  std::unique_ptr<udev_monitor, MonitorUnref> monitor_;
  UniqueFd wake_;  // eventfd: Stop() makes it readable
  std::atomic<bool> stop_{false};
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace qv
