#include "session/adapter_claims.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/registry_sysfs.h"
#include "platform/str_printf.h"
#include "serial/serial_backend.h"

namespace qv {

std::string AdapterClaims::KeyOf(const std::string& port) const {
  // Every spelling of one port (its name, /dev/serial/by-id/…, a link of one's own) and
  // every name it has after a restart give one key: the adapter itself, where it is
  // plugged in. A clone chip's FTDI key changes as a twin with its serial number comes
  // and goes; its place on the bus does not.
  struct stat st {};
  const bool device = ::stat(DevicePathOf(port).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  if (device) {
    if (std::string usb = UsbInterfaceOfDevice(major(st.st_rdev), minor(st.st_rdev)); !usb.empty()) {
      return "usb " + usb;
    }
  }
  // No USB device behind it here: the registry view's adapter (a simulated handset's),
  // by the name or by the device it leads to, else the device itself.
  std::string adapter = discovery_.AdapterOf(port);
  if (adapter.empty() && device) adapter = discovery_.AdapterOfDevice(major(st.st_rdev), minor(st.st_rdev));
  if (!adapter.empty()) return "adapter " + adapter;
  if (!device) return {};
  return StrPrintf("device %u:%u", major(st.st_rdev), minor(st.st_rdev));
}

bool AdapterClaims::Claim(const std::string& port, ClaimRefusal* refusal) {
  if (locks_ == nullptr) return true;
  const std::string key = KeyOf(port);
  if (key.empty() || held_.count(key) != 0) return true;
  LockAttempt attempt = locks_->Take(key);
  if (attempt.lock) {
    held_.emplace(key, std::move(attempt.lock));
    return true;
  }
  if (refusal != nullptr) {
    if (attempt.refused) {
      refusal->holder_pid = attempt.holder_pid;
      const std::string who =
          attempt.holder_pid > 0 ? StrPrintf(" (process %d)", attempt.holder_pid) : std::string();
      refusal->words = StrPrintf("%s is in use by another upgrader%s: this one leaves it alone.",
                                 PortNameForLog(port).c_str(), who.c_str());
    } else {
      refusal->no_lock = true;
      refusal->words = StrPrintf("%s was left alone: without a lock another upgrader could write the "
                                 "same handset, and none could be had: %s.",
                                 PortNameForLog(port).c_str(), attempt.problem.c_str());
    }
  }
  return false;
}

void AdapterClaims::Release(const std::string& port) {
  const std::string key = KeyOf(port);
  if (key != kept_ && pinned_.count(key) == 0) held_.erase(key);
}

void AdapterClaims::KeepOnly(const std::string& port) {
  const std::string key = port.empty() ? std::string() : KeyOf(port);
  kept_ = key;
  for (auto it = held_.begin(); it != held_.end();) {
    it = it->first == key || pinned_.count(it->first) != 0 ? std::next(it) : held_.erase(it);
  }
}

void AdapterClaims::ReleaseAll() {
  kept_.clear();
  for (auto it = held_.begin(); it != held_.end();) {
    it = pinned_.count(it->first) != 0 ? std::next(it) : held_.erase(it);
  }
}

void AdapterClaims::PinHeld() {
  for (const auto& [key, lock] : held_) pinned_.insert(key);
}

void AdapterClaims::Unpin() { pinned_.clear(); }

}  // namespace qv
