// One lock per handset adapter, shared by every upgrader on this machine.
//
// Two upgraders that open one port in turn ruin each other's session: a probe lands in
// the middle of the other's transfer, or the port is let go between the device check
// and the upgrade and taken by the other. A session holds its adapter's lock from the
// first open to its end; an upgrader that finds it held leaves that handset alone and
// says which process has it.
//
// The locks are files in a folder every user can write (/run/lock on Debian), one per
// adapter, locked with flock: the kernel lets a lock go when its holder ends, however it
// ends, so no stale lock can outlive a crash.
#pragma once

#include <memory>
#include <string>

namespace qv {

// A held lock; let go when destroyed.
class AdapterLock {
 public:
  virtual ~AdapterLock() = default;
};

struct LockAttempt {
  std::unique_ptr<AdapterLock> lock;  // held; null when refused or when no lock could be made
  bool refused = false;   // another upgrader holds it
  int holder_pid = 0;     // refused: the process that holds it (0: not known)
  // Neither taken nor refused: why no lock could be had and what to mend, in words for
  // the user. The port is left alone all the same: without the lock another upgrader
  // could write the same handset.
  std::string problem;
};

class AdapterLocks {
 public:
  virtual ~AdapterLocks() = default;
  // Takes the lock named by `key` (any text) without waiting.
  virtual LockAttempt Take(const std::string& key) = 0;
};

class FileAdapterLocks final : public AdapterLocks {
 public:
  explicit FileAdapterLocks(std::string dir = DefaultDir()) : dir_(std::move(dir)) {}
  LockAttempt Take(const std::string& key) override;

  // $QV_LOCK_DIR when set, else /run/lock (/var/lock where only that exists): the same
  // folder for every user, whether or not this one may write it.
  static std::string DefaultDir();
  // The lock file's name for `key`: readable, safe as one file name, and one per key
  // (a digest of the whole key follows its readable part).
  static std::string FileNameFor(const std::string& key);

 private:
  std::string dir_;
};

// The process holding a flock lock on the file with this device and inode, from
// /proc/locks; 0 when none is found.
int FlockHolder(unsigned long long dev, unsigned long long inode);

}  // namespace qv
