// The profile shared by processes that write it at the same time: the window and a
// command-line upgrader, two command-line upgraders on two ports.
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Every write adds a key of its own, so a lost update shows as a key that is missing
// at the end (a later write of the same process would otherwise put it back).
TEST(Profile, TwoProcessesWritingAtOnceLoseNothing) {
  test::TempDir dir;
  fs::create_directories(dir / "KELD");
  const std::string path = dir / "KELD/Marlune QV Upgrader (v1.7.0).ini";
  // Sections the processes never touch, one of them another program's.
  std::ofstream(path) << "[DEVELOPMENT]\nDEV=1\n\n[LINK]\nURL=https://example.org/qv\n";

  constexpr int kWrites = 100;
  const std::string writers[] = {"A", "B"};
  // Both start when the pipe closes, so their writes overlap from the first one on.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (const std::string& writer : writers) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char c;
      while (::read(start[0], &c, 1) > 0) {
      }
      Profile profile(path);
      bool ok = true;
      for (int i = 0; i < kWrites && ok; ++i) {
        // Both in one section, and each in one of its own.
        ok = profile.WriteInt("STATION", writer + std::to_string(i), i) &&
             profile.WriteString("PORT " + writer, "LAST", std::to_string(i));
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  const Profile profile(path);
  for (const std::string& writer : writers) {
    int missing = 0;
    for (int i = 0; i < kWrites; ++i) {
      if (profile.GetInt("STATION", writer + std::to_string(i), -1) != i) ++missing;
    }
    EXPECT_EQ(missing, 0) << "of writer " << writer;
    EXPECT_EQ(profile.GetString("PORT " + writer, "LAST"), std::to_string(kWrites - 1));
  }
  EXPECT_EQ(profile.GetInt("DEVELOPMENT", "DEV", 0), 1);
  EXPECT_EQ(profile.GetString("LINK", "URL"), "https://example.org/qv");

  // No temporary file is left behind; the lock file stays for the next writer.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "KELD")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Marlune QV Upgrader (v1.7.0).ini",
                                             "Marlune QV Upgrader (v1.7.0).ini.lock"}));
}

// The user's own choices about the file are not undone by a write, and a profile that
// is there but cannot be read is not replaced by one without its contents.
TEST(Profile, AWriteKeepsTheFileModeAndNeverReplacesWhatItCouldNotRead) {
  test::TempDir dir;
  const std::string path = dir / "profile.ini";
  std::ofstream(path) << "[LINK]\nURL=x\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Profile profile(path);
  ASSERT_TRUE(profile.WriteInt("COMPORT", "BAUDRATE", 460800));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string folder = dir / "folder.ini";
  fs::create_directories(folder);
  std::string error;
  EXPECT_FALSE(Profile(folder).WriteInt("COMPORT", "BAUDRATE", 460800, &error));
  EXPECT_NE(error.find("folder.ini"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(folder));
}

// A write cut short (a full disk; here the file size limit) leaves the profile as it was,
// whole, and says so.
TEST(Profile, AWriteCutShortLeavesThePreviousProfileWhole) {
  test::TempDir dir;
  const std::string path = dir / "profile.ini";
  const std::string before = "[COMPORT]\nPORT=/dev/ttyUSB0\nBAUDRATE=460800\n[LINK]\nURL=http://x\n";
  std::ofstream(path) << before;
  const pid_t child = fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {200, 200};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    std::string error;
    const bool written = Profile(path).WriteString("LINK", "URL", std::string(1000, 'u'), &error);
    _exit(written ? 1 : error.find(path) != std::string::npos ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  // Nothing is left behind but the lock.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"profile.ini", "profile.ini.lock"}));
}

// A profile written on Windows (CR LF, stray blanks and carriage returns) reads the
// same before and after a write to another of its sections, and keeps every line the
// write did not change byte for byte.
TEST(Profile, AWriteChangesOnlyItsOwnLineOfAFileWithWindowsLineEnds) {
  test::TempDir dir;
  const std::string path = dir / "profile.ini";
  const std::string others = "[LINK]\r\nURL=http://x \r\r\n[COMPORT]\r\n  PORT = a \r\r\n";
  std::ofstream(path, std::ios::binary) << others << "BAUDRATE=9600\r\n";
  Profile profile(path);
  EXPECT_EQ(profile.GetString("LINK", "URL"), "http://x");
  EXPECT_EQ(profile.GetString("COMPORT", "PORT"), "a");
  EXPECT_EQ(profile.GetInt("COMPORT", "BAUDRATE", 0), 9600);

  ASSERT_TRUE(profile.WriteInt("COMPORT", "BAUDRATE", 460800));
  EXPECT_EQ(profile.GetString("LINK", "URL"), "http://x");
  EXPECT_EQ(profile.GetString("COMPORT", "PORT"), "a");
  EXPECT_EQ(profile.GetInt("COMPORT", "BAUDRATE", 0), 460800);
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, others + "BAUDRATE=460800\r\n");
}

// What lies under the lock's name is never followed, waited on without end, or taken
// from another user; a profile far past its size is neither read nor rewritten.
TEST(Profile, ALockOrAProfileThatIsNotWhatItShouldBeIsRefusedWithWords) {
  test::TempDir dir;
  const std::string path = dir / "profile.ini";
  const std::string lock = path + ".lock";
  const std::string elsewhere = dir / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(elsewhere, lock); }, "it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a file of this user's"},
      {"another user's file",
       [&] {
         std::ofstream(lock) << "";
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         } else {
           fs::remove(lock);
           ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);  // not root: as good as another's
         }
       },
       "not a file of this user's"},
      {"a profile of 2 MiB",
       [&] { std::ofstream(path) << "[LINK]\nURL=x\n" << std::string(2 << 20, ';'); },
       "larger than a profile can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(lock);
    fs::remove(path);
    c.plant();
    std::string error;
    EXPECT_FALSE(Profile(path).WriteInt("COMPORT", "BAUDRATE", 460800, &error));
    EXPECT_NE(error.find(c.words), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(elsewhere)) << "created through the link";
    EXPECT_EQ(Profile(path).GetInt("COMPORT", "BAUDRATE", 7), 7);
  }
}

// Another process holding the lock makes a write give up within its bound, with words.
TEST(Profile, ALockHeldElsewhereEndsTheWriteWithinItsBound) {
  test::TempDir dir;
  const std::string path = dir / "profile.ini";
  const int held = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string error;
  EXPECT_FALSE(Profile(path).WriteInt("COMPORT", "BAUDRATE", 460800, &error));
  EXPECT_NE(error.find("another program kept the profile locked"), std::string::npos) << error;
  ::close(held);
  EXPECT_TRUE(Profile(path).WriteInt("COMPORT", "BAUDRATE", 460800, &error)) << error;
}

}  // namespace
}  // namespace qv
