#include "session/adapter_claims.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/str_printf.h"
#include "serial/serial_backend.h"

namespace qv {

std::string AdapterClaims::KeyOf(const std::string& port) const {
  if (std::string adapter = discovery_.AdapterOf(port); !adapter.empty()) return "adapter " + adapter;
  struct stat st {};
  if (::stat(DevicePathOf(port).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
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
  if (!attempt.refused) {
    if (attempt.problem != problem_said_) {
      problem_said_ = attempt.problem;
      log_.WriteLog("no lock against other upgraders: " + attempt.problem + "\n", LOG_NOTE, kRed);
    }
    return true;
  }
  if (refusal != nullptr) {
    refusal->holder_pid = attempt.holder_pid;
    const std::string who =
        attempt.holder_pid > 0 ? StrPrintf(" (process %d)", attempt.holder_pid) : std::string();
    refusal->words = StrPrintf("%s is in use by another upgrader%s: this one leaves it alone.",
                               PortNameForLog(port).c_str(), who.c_str());
  }
  return false;
}

void AdapterClaims::Release(const std::string& port) {
  const std::string key = KeyOf(port);
  if (key != kept_) held_.erase(key);
}

void AdapterClaims::KeepOnly(const std::string& port) {
  const std::string key = port.empty() ? std::string() : KeyOf(port);
  kept_ = key;
  for (auto it = held_.begin(); it != held_.end();) {
    it = it->first == key ? std::next(it) : held_.erase(it);
  }
}

}  // namespace qv
