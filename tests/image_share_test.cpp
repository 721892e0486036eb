#include "image/image_share.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "image/image_store.h"
#include "res/string_table.h"
#include "serial/memory_serial_backend.h"
#include "session/upgrade_worker.h"
#include "support/fake_image_host.h"
#include "support/image_builder.h"
#include "support/recording_front_end.h"
#include "support/recording_log.h"

namespace qv {
namespace {

using test::Bytes;

// One session's image store with everything around it of its own; only the share is
// common.
struct Session {
  explicit Session(ImageShare* share) { store.SetShare(share); }
  int Load(const std::string& path) {
    store.image().path = path;
    return store.load_image();
  }
  const std::uint8_t* data() const { return store.image().data.get(); }
  Bytes bytes() const { return Bytes(store.image().bytes().begin(), store.image().bytes().end()); }

  test::FakeImageHost host;
  test::RecordingLog log;
  VersionRecords versions;
  ImageParser parser{host, log, versions};
  ImageStore store{host, log, parser};
};

struct Files {
  Files() {
    test::WriteFile(plain, image);
    test::WriteZip(archive, {{"QV_modem.bin", Bytes(1000, 7)}, {"SOCQV_main.bin", image}});
  }
  test::TempDir temp;
  Bytes image = test::MakeImage({}, 4 << 20);
  std::string plain = temp / "SOCQV_plain.bin";
  std::string archive = temp / "fw.stf";
};

TEST(ImageShareTest, SessionsWithOneShareHoldOneCopyAndEachParsesIt) {
  Files files;
  for (const std::string& path : {files.plain, files.archive}) {
    SCOPED_TRACE(path);
    ImageShare share;
    Session a(&share), b(&share), alone(nullptr);
    ASSERT_EQ(a.Load(path), 1);
    ASSERT_EQ(b.Load(path), 1);
    ASSERT_EQ(alone.Load(path), 1);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_NE(alone.data(), a.data());
    for (const Session* s : {&a, &b, &alone}) {
      EXPECT_EQ(s->bytes(), files.image);
      EXPECT_EQ(s->store.image().send_length, files.image.size());
      EXPECT_TRUE(s->versions.image_bsp.valid);
      EXPECT_TRUE(s->versions.image_stack.valid);
      EXPECT_TRUE(s->host.messages.empty());
      // The session that found the bytes held logs what the one that read them does.
      EXPECT_EQ(s->log.Texts(), alone.log.Texts());
    }

    // The share keeps nothing alive: the bytes go with the last session holding them.
    const std::weak_ptr<std::uint8_t[]> shared = a.store.image().data;
    a.store.Reset();
    EXPECT_EQ(b.bytes(), files.image);
    b.store.Reset();
    EXPECT_TRUE(shared.expired());
  }
}

TEST(ImageShareTest, LoadsStartedTogetherFromSeveralThreadsReadOneCopy) {
  Files files;
  for (const std::string& path : {files.plain, files.archive}) {
    SCOPED_TRACE(path);
    constexpr int kSessions = 8;
    ImageShare share;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(std::make_unique<Session>(&share));
    std::vector<int> results(kSessions, -1);
    std::latch start(kSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = sessions[i]->Load(path);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kSessions; ++i) {
      EXPECT_EQ(results[i], 1) << i;
      EXPECT_EQ(sessions[i]->data(), sessions[0]->data()) << i;
    }
    EXPECT_EQ(sessions[0]->bytes(), files.image);
  }
}

TEST(ImageShareTest, AFileChangedSinceItWasLoadedIsReadAfresh) {
  Files files;
  const Bytes changed = test::MakeImage({.bsp = "S8MAAZ01234 V2.1.1"}, files.image.size());
  struct Case {
    std::string path;
    std::function<void()> change;
  } cases[] = {
      // Rewritten in place with as many bytes. File times tick coarsely, and a rewrite
      // within one tick of the first write would keep them: the test moves them on.
      {files.plain,
       [&] {
         struct stat st {};
         ASSERT_EQ(stat(files.plain.c_str(), &st), 0);
         test::WriteFile(files.plain, changed);
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, files.plain.c_str(), times, 0), 0);
       }},
      // Replaced by another file under the same name.
      {files.archive,
       [&] {
         const std::string next = files.temp / "next.stf";
         test::WriteZip(next, {{"QV_modem.bin", Bytes(1000, 7)}, {"SOCQV_main.bin", changed}});
         ASSERT_EQ(std::rename(next.c_str(), files.archive.c_str()), 0);
       }},
  };
  ImageShare share;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Session before(&share), after(&share);
    ASSERT_EQ(before.Load(c.path), 1);
    c.change();
    ASSERT_EQ(after.Load(c.path), 1);
    EXPECT_NE(after.data(), before.data());
    EXPECT_EQ(after.bytes(), changed);
    EXPECT_EQ(after.versions.image_bsp.patch, 1u);
    EXPECT_EQ(before.bytes(), files.image);  // what a session holds never changes under it
  }
}

// Rewritten in place with as many bytes and its modification time put back, as `cp -p`
// or `touch -r` do: only the change time, which nobody can set, tells the two apart.
TEST(ImageShareTest, ARewriteWithItsModificationTimePutBackIsReadAfresh) {
  Files files;
  const Bytes changed = test::MakeImage({.bsp = "S8MAAZ01234 V2.1.1"}, files.image.size());
  ImageShare share;
  Session before(&share), after(&share);
  ASSERT_EQ(before.Load(files.plain), 1);
  struct stat st {};
  ASSERT_EQ(stat(files.plain.c_str(), &st), 0);
  // File times tick coarsely: the rewrite waits for the next tick, or it would keep the
  // change time too.
  const std::string tick = files.temp / "tick";
  struct stat now {};
  for (int i = 0; i < 1000; ++i) {
    test::WriteFile(tick, Bytes(1, 0));
    ASSERT_EQ(stat(tick.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != st.st_ctim.tv_sec || now.st_ctim.tv_nsec != st.st_ctim.tv_nsec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  test::WriteFile(files.plain, changed);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, files.plain.c_str(), times, 0), 0);
  ASSERT_EQ(after.Load(files.plain), 1);
  EXPECT_EQ(after.bytes(), changed);
  EXPECT_EQ(before.bytes(), files.image);
}

// A plain image declares no length: a file written while it is read (a copy over it, a
// truncation) would give bytes that pass every check. The share's lock holds the read
// back after the file was opened, so the change lands between the open and the read.
TEST(ImageShareTest, APlainFileChangedWhileItIsReadIsRefusedWithWords) {
  Files files;
  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"rewritten with as many bytes",
       [&] {
         struct stat st {};
         ASSERT_EQ(stat(files.plain.c_str(), &st), 0);
         test::WriteFile(files.plain, test::MakeImage({.bsp = "S8MAAZ01234 V2.1.1"}, files.image.size()));
         const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, files.plain.c_str(), times, 0), 0);
       }},
      {"cut short", [&] { std::filesystem::resize_file(files.plain, files.image.size() / 2); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::WriteFile(files.plain, files.image);
    ImageShare share;
    Session session(&share);
    auto gate = std::make_unique<ImageShare::Load>(share, ImageKey{});
    std::atomic<pid_t> tid{0};
    int result = -1;
    std::thread loader([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = session.Load(files.plain);
    });
    // Until the loader waits for the share's lock (in futex), after its open.
    bool waiting = false;
    for (int i = 0; i < 10000 && !waiting; ++i) {
      if (tid != 0) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        std::string number;
        waiting = (in >> number) && number == std::to_string(SYS_futex);
      }
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waiting);
    row.change();
    gate.reset();
    loader.join();
    EXPECT_EQ(result, 0);
    // The read's failure and the image's refusal, as for any file that cannot be read.
    EXPECT_EQ(session.host.ButtonStrings(),
              (std::vector<LPARAM>{IDS_FILE_OPEN_FAIL, IDS_INCOMPATIBLE_BINARY}));
    EXPECT_NE(session.store.failure().words.find("The image file changed while it was read"),
              std::string::npos);
    EXPECT_EQ(session.data(), nullptr);
  }
}

// A worker of its own, on its own virtual clock, with the share the station gives.
struct Worker {
  explicit Worker(ImageShare* share)
      : worker(loop,
               WorkerServices{
                   .front_end = front, .serial = backend, .log_book = book, .image_share = share}) {
  }
  VirtualClock clock;
  MessageLoop loop{clock};
  test::RecordingFrontEnd front;
  MemorySerialBackend backend;
  LogBook book;
  CUpgradeWorker worker;
};

TEST(ImageShareTest, WorkersLoadThroughTheShareTheyAreGiven) {
  Files files;
  ImageShare share;
  Worker a(&share), b(&share), alone(nullptr);
  for (Worker* w : {&a, &b, &alone}) {
    w->worker.image().path = files.archive;
    ASSERT_EQ(w->worker.LoadImage(), 1);
  }
  EXPECT_EQ(a.worker.image().data, b.worker.image().data);
  EXPECT_NE(alone.worker.image().data, a.worker.image().data);
}

}  // namespace
}  // namespace qv
