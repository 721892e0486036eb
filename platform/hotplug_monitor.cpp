#include "platform/hotplug_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace qv {
namespace {

// Room for the burst of a USB hub with several adapters plugged at once: each adapter
// brings a handful of events (device, interfaces, tty, binds) of a kilobyte or two.
constexpr int kReceiveBufferBytes = 1 << 20;

// Poll wakes at least this often to look at the stop flag, so that Stop() stays bounded
// even if a wake-up were lost.
constexpr int kPollBoundMs = 500;

// At most this many devices in one batch, so that a flood of events cannot hold the
// thread in the drain; the rest come in the next batch.
constexpr int kMaxDevicesPerBatch = 256;

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void SetWhy(std::string* why_not, const char* text) {
  if (why_not != nullptr) *why_not = text;
}

bool IsChange(const char* action) {
  if (action == nullptr) return false;
  const std::string_view a(action);
  return a == "add" || a == "remove" || a == "change" || a == "bind" || a == "unbind";
}

}  // namespace

void HotplugMonitor::UdevUnref::operator()(udev* u) const { udev_unref(u); }
void HotplugMonitor::MonitorUnref::operator()(udev_monitor* m) const { udev_monitor_unref(m); }

std::unique_ptr<HotplugMonitor> HotplugMonitor::Open(std::string* why_not) {
  // The same variables that make SystemRegistry() read something other than /sys: the
  // ports seen then are not the ones udev talks about.
  if (IsSet("QV_REGISTRY_FILE")) {
    SetWhy(why_not, "the ports come from QV_REGISTRY_FILE");
    return nullptr;
  }
  if (IsSet("QV_SYSFS_ROOT")) {
    SetWhy(why_not, "the ports come from QV_SYSFS_ROOT");
    return nullptr;
  }
  // Without a running udev (a container, say) libudev still makes a monitor, but one
  // that never hears a thing.
  if (access("/run/udev/control", F_OK) != 0) {
    SetWhy(why_not, "udev does not run");
    return nullptr;
  }
  std::unique_ptr<udev, UdevUnref> u(udev_new());
  if (!u) {
    SetWhy(why_not, "no udev context");
    return nullptr;
  }
  std::unique_ptr<udev_monitor, MonitorUnref> monitor(
      udev_monitor_new_from_netlink(u.get(), "udev"));
  if (!monitor) {
    SetWhy(why_not, "no udev monitor");
    return nullptr;
  }
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", nullptr) < 0) {
    SetWhy(why_not, "the udev monitor takes no filter");
    return nullptr;
  }
  // Best effort: without the privilege to raise it the default buffer still serves a
  // few adapters, and an overflow shows as a change (see Drain).
  (void)udev_monitor_set_receive_buffer_size(monitor.get(), kReceiveBufferBytes);
  if (udev_monitor_enable_receiving(monitor.get()) < 0) {
    SetWhy(why_not, "the udev monitor cannot be enabled");
    return nullptr;
  }
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    SetWhy(why_not, "no eventfd");
    return nullptr;
  }
  return std::unique_ptr<HotplugMonitor>(
      new HotplugMonitor(std::move(u), std::move(monitor), std::move(wake)));
}

HotplugMonitor::HotplugMonitor(std::unique_ptr<udev, UdevUnref> udev,
                               std::unique_ptr<udev_monitor, MonitorUnref> monitor, UniqueFd wake)
    : udev_(std::move(udev)), monitor_(std::move(monitor)), wake_(std::move(wake)) {}

HotplugMonitor::~HotplugMonitor() { Stop(); }

bool HotplugMonitor::Start(std::function<void()> on_change) {
  if (thread_.joinable()) return false;
  on_change_ = std::move(on_change);
  stop_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    on_change_ = nullptr;
    return false;
  }
  return true;
}

void HotplugMonitor::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
  // The thread cannot join itself; it ends once the callback that called this returns.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  // Reset the eventfd so that a later Start() does not wake at once.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t m = read(wake_.get(), &count, sizeof count);
  on_change_ = nullptr;
}

void HotplugMonitor::Run() {
  const int monitor_fd = udev_monitor_get_fd(monitor_.get());
  while (!stop_) {
    pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = poll(fds, 2, kPollBoundMs);
    if (stop_ || (ready > 0 && fds[1].revents != 0)) break;
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLNVAL) != 0) break;
    // POLLERR on the netlink socket is an overflow (ENOBUFS): Drain sees it on receive.
    if (fds[0].revents != 0 && Drain() && !stop_) on_change_();
  }
}

bool HotplugMonitor::Drain() {
  bool changed = false;
  for (int i = 0; i < kMaxDevicesPerBatch; ++i) {
    errno = 0;
    udev_device* device = udev_monitor_receive_device(monitor_.get());
    if (device == nullptr) {
      // Events were lost to a full buffer: what they said is unknown, so rescan.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;  // nothing more pending (EAGAIN) or a message that was not for us
    }
    changed = changed || IsChange(udev_device_get_action(device));
    udev_device_unref(device);
  }
  return changed;
}

}  // namespace qv
