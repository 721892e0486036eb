// Two upgraders on one machine never share a handset: the adapter lock files, and a
// session that leaves another upgrader's handset alone and holds its own to its end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "log/log_sink.h"
#include "platform/adapter_lock.h"
#include "platform/registry_sysfs.h"
#include "platform/str_printf.h"
#include "session/adapter_claims.h"
#include "session_test_fixture.h"

namespace qv {
namespace {

using test::SessionTest;
using test::TempDir;

// Another process that takes `key` in `dir`: what it got is written to the pipe as
// "taken" or "refused <pid>"; when `hold`, it keeps the lock until it is killed.
struct OtherUpgrader {
  OtherUpgrader(const std::string& dir, const std::string& key, bool hold) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      FileAdapterLocks locks(dir);
      LockAttempt got = locks.Take(key);
      const std::string said = got.lock ? "taken" : StrPrintf("refused %d", got.holder_pid);
      (void)!write(fds[1], said.data(), said.size());
      close(fds[1]);
      if (hold && got.lock) pause();
      _exit(0);
    }
    close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    said = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  ~OtherUpgrader() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  std::string said;
};

TEST(AdapterLocks, OneUpgraderAtATimeAndTheOthersAreToldWhichProcess) {
  TempDir dir;
  FileAdapterLocks locks(dir.path());
  LockAttempt mine = locks.Take("adapter VID_0403+PID_6001+QV0001A");
  ASSERT_TRUE(mine.lock) << mine.problem;
  EXPECT_EQ(OtherUpgrader(dir.path(), "adapter VID_0403+PID_6001+QV0001A", false).said,
            StrPrintf("refused %d", getpid()));
  // Within one process too: a second session of this one is refused.
  EXPECT_TRUE(locks.Take("adapter VID_0403+PID_6001+QV0001A").refused);
  EXPECT_TRUE(locks.Take("adapter VID_0403+PID_6001+QV0002A").lock);

  // Let go: the file goes with the lock, and another process takes it.
  mine.lock.reset();
  EXPECT_EQ(OtherUpgrader(dir.path(), "adapter VID_0403+PID_6001+QV0001A", false).said, "taken");
  {
    OtherUpgrader holder(dir.path(), "adapter VID_0403+PID_6001+QV0001A", true);
    ASSERT_EQ(holder.said, "taken");
    const LockAttempt refused = locks.Take("adapter VID_0403+PID_6001+QV0001A");
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.holder_pid, holder.pid);
  }
  // A holder that is killed leaves no stale lock.
  EXPECT_TRUE(locks.Take("adapter VID_0403+PID_6001+QV0001A").lock);
}

TEST(AdapterLocks, ANamePlantedInTheSharedFolderIsNeitherFollowedNorWaitedOn) {
  TempDir dir;
  FileAdapterLocks locks(dir.path());
  const std::string link = dir / FileAdapterLocks::FileNameFor("adapter LINKED");
  ASSERT_EQ(symlink((dir / "victim").c_str(), link.c_str()), 0);
  const LockAttempt through_link = locks.Take("adapter LINKED");
  EXPECT_FALSE(through_link.lock);
  EXPECT_FALSE(through_link.refused);
  EXPECT_NE(through_link.problem.find(link), std::string::npos) << through_link.problem;
  struct stat st {};
  EXPECT_NE(lstat((dir / "victim").c_str(), &st), 0) << "the link was followed";

  const std::string fifo = dir / FileAdapterLocks::FileNameFor("adapter FIFO");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const LockAttempt on_fifo = locks.Take("adapter FIFO");
  EXPECT_FALSE(on_fifo.lock);
  EXPECT_NE(on_fifo.problem.find("not a regular file"), std::string::npos) << on_fifo.problem;

  // Keys that read alike in a file name still get files of their own.
  EXPECT_NE(FileAdapterLocks::FileNameFor("adapter A/B"), FileAdapterLocks::FileNameFor("adapter A_B"));
  EXPECT_EQ(FileAdapterLocks::FileNameFor("adapter ../../etc/x").find('/'), std::string::npos);
}

// The lock's name is the adapter, where it is plugged in: every spelling of its port
// gives the same one; a device that is no USB device's is named by its numbers.
TEST(AdapterKeys, EverySpellingOfAUsbPortGivesOneKey) {
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);  // stands for the cable's tty: every machine has it
  const std::string numbers = StrPrintf("%u:%u", major(null.st_rdev), minor(null.st_rdev));
  TempDir sys;
  const std::string tty = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2/1-1.2:1.0/ttyUSB0/tty/ttyUSB0";
  std::filesystem::create_directories(sys / tty);
  std::filesystem::create_directories(sys / "dev/char");
  ASSERT_EQ(symlink(("../../" + tty).c_str(), (sys / ("dev/char/" + numbers)).c_str()), 0);
  TempDir links;
  ASSERT_EQ(symlink("/dev/null", (links / "usb-FTDI_cable-if00-port0").c_str()), 0);

  const LogSink no_log;
  MemoryRegistry registry;
  PortDiscovery discovery(registry, no_log);
  const AdapterClaims claims(nullptr, discovery, no_log);
  setenv("QV_SYSFS_ROOT", sys.path().c_str(), 1);
  EXPECT_EQ(UsbInterfaceOfDevice(major(null.st_rdev), minor(null.st_rdev)), "1-1.2:1.0");
  EXPECT_EQ(claims.KeyOf("/dev/null"), "usb 1-1.2:1.0");
  EXPECT_EQ(claims.KeyOf("null"), "usb 1-1.2:1.0");
  EXPECT_EQ(claims.KeyOf(links / "usb-FTDI_cable-if00-port0"), "usb 1-1.2:1.0");
  // A tty of no USB device (a mainboard port, a pseudo-terminal).
  std::filesystem::remove(sys / ("dev/char/" + numbers));
  ASSERT_EQ(symlink("../../devices/virtual/tty/ttyS0", (sys / ("dev/char/" + numbers)).c_str()), 0);
  std::filesystem::create_directories(sys / "devices/virtual/tty/ttyS0");
  EXPECT_EQ(claims.KeyOf(links / "usb-FTDI_cable-if00-port0"), "device " + numbers);
  unsetenv("QV_SYSFS_ROOT");
  EXPECT_EQ(claims.KeyOf(links / "gone"), "");
}

class HeldAdapters : public SessionTest {
 protected:
  std::string KeyOf(const std::string& port) {
    const LogSink no_log;
    PortDiscovery discovery(registry_, no_log);
    discovery.SearchComPorts();
    return AdapterClaims(nullptr, discovery, no_log).KeyOf(port);
  }
};

// A search passes over a handset another upgrader holds without a byte to it, says so
// at once, and upgrades the one it may have; that one stays held from the device check
// through the upgrade to the session's end.
TEST_F(HeldAdapters, AnotherUpgradersHandsetIsLeftAloneAndOursIsHeldToTheEnd) {
  AddHandset("ttyUSB0");
  AddHandset("ttyUSB1");
  FileAdapterLocks other(lock_dir_.path());
  LockAttempt theirs = other.Take(KeyOf("ttyUSB0"));
  ASSERT_TRUE(theirs.lock);

  DeviceCheck();
  ASSERT_FALSE(front_.messages(WM_USER_DEVICE_COUNT).empty());
  EXPECT_EQ(front_.messages(WM_USER_DEVICE_COUNT).back().wparam, 1u);
  // Between the check and the upgrade no other upgrader can take the handset found.
  EXPECT_TRUE(other.Take(KeyOf("ttyUSB1")).refused);

  front_.Clear();
  Upgrade();
  ASSERT_TRUE(Succeeded());
  EXPECT_TRUE(Report(1).flash_matches);
  EXPECT_TRUE(Report(0).commands.empty()) << "the other upgrader's handset heard " << Report(0).commands[0].line;
  const std::string words = StrPrintf(
      "ttyUSB0 is in use by another upgrader (process %d): this one leaves it alone.", getpid());
  EXPECT_TRUE(Logged(words));
  const auto said = front_.port_errors();
  EXPECT_EQ(std::count(said.begin(), said.end(), words), 1);

  // The session is over: its adapter is free for the others again.
  EXPECT_TRUE(other.Take(KeyOf("ttyUSB1")).lock);
}

// With every handset held by others the search ends as one that found none, with the
// reason where the user looks.
TEST_F(HeldAdapters, ASearchWhereEveryHandsetIsAnotherUpgradersFindsNoneAndSaysWhy) {
  AddHandset("ttyUSB0");
  FileAdapterLocks other(lock_dir_.path());
  LockAttempt theirs = other.Take(KeyOf("ttyUSB0"));
  ASSERT_TRUE(theirs.lock);
  Upgrade();
  EXPECT_FALSE(Succeeded());
  EXPECT_TRUE(Report(0).commands.empty());
  ASSERT_FALSE(front_.endings().empty());
  EXPECT_EQ(front_.endings().back().result, EndResult::kNoHandset);
  EXPECT_NE(front_.endings().back().port_error.find("in use by another upgrader (process "), std::string::npos);
}

}  // namespace
}  // namespace qv
