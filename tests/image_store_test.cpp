#include "image/image_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "image/extraction_folder.h"
#include "image/image_parser.h"
#include "image/image_scan.h"
#include "image/version_parsers.h"
#include "res/string_table.h"
#include "support/image_builder.h"
#include "support/fake_image_host.h"
#include "support/recording_log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// The store with its parser, the version records they fill, a log that keeps its
// lines and a faked session around them.
class ImageStoreTest : public ::testing::Test {
 protected:
  ImageStoreTest() {
    fs::create_directory(temp_ / "tmp");
    store_.SetTempFolder(temp_ / "tmp");
    store_.SetTimeSource([] { return LocalTime{2026, 12, 16, 9, 30, 5, 0}; });
  }
  int Open(const std::string& path) {
    store_.image().path = path;
    return store_.open_image();
  }
  int Load(const std::string& path) {
    store_.image().path = path;
    return store_.load_image();
  }
  std::string Root() const { return ExtractionRoot(temp_ / "tmp"); }
  std::string Stamp() const { return OwnExtractionFolder(Root()) + "20261216_093005/"; }
  // Files anywhere below the test's folder.
  std::vector<std::string> AllFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
      // A process's mark that its folder is in use is no extraction.
      if (e.is_regular_file() && e.path().filename() != ".in-use") out.push_back(e.path().string());
    }
    return out;
  }

  test::TempDir temp_;
  test::FakeImageHost host_;
  test::RecordingLog log_;
  VersionRecords versions_;
  ImageParser parser_{host_, log_, versions_};
  ImageStore store_{host_, log_, parser_};
};

TEST_F(ImageStoreTest, APlainImageIsLoadedWholeAndItsTextsParsed) {
  const Bytes image = test::MakeImage();
  test::WriteFile(temp_ / "SOCQV_plain.bin", image);
  ASSERT_EQ(Load(temp_ / "SOCQV_plain.bin"), 1);
  const image_buffer_s& img = store_.image();
  EXPECT_FALSE(img.from_archive);
  ASSERT_EQ(img.length, image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), img.bytes().begin()));
  EXPECT_EQ(img.send_offset, 0u);
  EXPECT_EQ(img.send_length, image.size());
  EXPECT_EQ(img.segment_count, 5);
  EXPECT_TRUE(log_.Logged("@@Binary BSP ver : S8MAAZ01234 V2.1.0"));
  EXPECT_TRUE(log_.Logged("@@Binary MMI ver : QV_SOC_TYPE_MRL_NORMAL_V1.2.3"));
  EXPECT_TRUE(log_.Logged("@@Binary ver :  SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 12:34:56"));
  EXPECT_TRUE(log_.Logged("bianry MMI version check parse bsp ver : pass"));
  EXPECT_TRUE(log_.Logged("bianry check parse bsp ver : pass"));
  EXPECT_TRUE(log_.Logged("Marlune_QV Stack S/W Image loaded"));
  EXPECT_TRUE(versions_.image_bsp.valid);
  EXPECT_TRUE(versions_.image_stack.valid);
  EXPECT_TRUE(versions_.image_mmi.valid);
  EXPECT_TRUE(host_.ButtonStrings().empty());
  EXPECT_TRUE(host_.ends.empty());
  EXPECT_TRUE(host_.boxes.empty());
}

TEST_F(ImageStoreTest, DevelopmentModeShowsTheVersionsInABox) {
  host_.development_mode = true;
  test::WriteFile(temp_ / "img.bin", test::MakeImage());
  ASSERT_EQ(Load(temp_ / "img.bin"), 1);
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0].text,
            " <<< Binary Version Information >>>\n\n MMI Ver:  SOCQV_1.5_XX_MRL_BUILD Jan 15 2024 "
            "12:34:56\n\n Stack Ver : QV_SOC_TYPE_MRL_NORMAL_V1.2.3\n\n Boot Ver : S8MAAZ01234 "
            "V2.1.0");
  EXPECT_FALSE(log_.Logged("Marlune_QV Stack S/W Image loaded"));
}

TEST_F(ImageStoreTest, ImagesThatCannotBeUsedAreRefusedWithTheirReasons) {
  struct Case {
    std::string name;
    Bytes image;
    bool development_mode;
    std::vector<LPARAM> strings;
    std::string log;
  } cases[] = {
      {"tiny",
       Bytes(37, 'S'),
       false,
       {IDS_WRONG_BSP_VER, IDS_INCOMPATIBLE_BINARY},
       "WM_USER_BTN_CTRL BTN_ENABLE IDS_WRONG_BSP_VER occur"},
      {"s7",
       test::MakeImage({.bsp = "S7MAAAAAAAA V1.2.3"}),
       false,
       {IDS_WRONG_BSP_VER, IDS_INCOMPATIBLE_BINARY},
       "WM_USER_BTN_CTRL BTN_ENABLE IDS_WRONG_BSP_VER occur"},
      {"not qv",
       test::MakeImage({.stack = "AB_SOC_TYPE_MRL_NORMAL_V1.2.3"}),
       false,
       {IDS_NOT_QV_BINARY, IDS_INCOMPATIBLE_BINARY},
       "Wrong Image loaded, Delimiter[0]=[41],Delimiter[1]=[42],Delimiter[2]=[5f],"},
      {"not qv, development",
       test::MakeImage({.stack = "AB_SOC_TYPE_MRL_NORMAL_V1.2.3"}),
       true,
       {IDS_BINARY_VERSION_UNKNOWN, IDS_INCOMPATIBLE_BINARY},
       "failed to binary parsing - 1"},
      {"bad stack",
       test::MakeImage({.stack = "QV_SOC_TYPE_XYZ_NORMAL_V1.2.3"}),
       false,
       {IDS_BINARY_VERSION_UNKNOWN, IDS_INCOMPATIBLE_BINARY},
       "failed to binary parsing - 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Reset();  // as at a session end
    host_.Clear();
    host_.development_mode = c.development_mode;
    const std::string path = temp_ / "image.bin";
    test::WriteFile(path, c.image);
    const std::size_t from = log_.Size();  // only what this row logs counts
    EXPECT_EQ(Load(path), 0);
    EXPECT_EQ(host_.ButtonStrings(), c.strings);
    EXPECT_TRUE(host_.ends.empty());  // refused, the session goes on
    EXPECT_TRUE(log_.Logged(c.log, from));
    EXPECT_TRUE(log_.Logged("WM_USER_BTN_CTRLoccur", from));
    EXPECT_FALSE(store_.image().data);  // released with the file
    EXPECT_FALSE(store_.image().file);
    // Only the "not a QV image" refusal forgets the path.
    EXPECT_EQ(store_.image().path.empty(), c.name == "not qv");
  }
}

TEST_F(ImageStoreTest, PlainFileSizeLimitAndMissingFile) {
  const std::string path = temp_ / "big.bin";
  test::WriteFile(path, Bytes(kMaxImageSize));
  store_.image().path = path;
  EXPECT_TRUE(store_.read_image_file());
  EXPECT_EQ(store_.image().length, 30408704u);

  test::WriteFile(path, Bytes(kMaxImageSize + 1));
  EXPECT_EQ(Load(path), 0);
  EXPECT_TRUE(log_.Logged("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_SIZE_BIG occur"));
  EXPECT_FALSE(store_.image().file);

  EXPECT_EQ(Load(temp_ / "missing.bin"), 0);
  EXPECT_TRUE(log_.Logged("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur"));
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_FILE_SIZE_BIG, IDS_INCOMPATIBLE_BINARY,
                                                  IDS_FILE_OPEN_FAIL, IDS_INCOMPATIBLE_BINARY}));
}

// A FIFO named as the image (or a device) would block the thread that reads it: OPEN
// and START refuse it at once as a file that cannot be read.
TEST_F(ImageStoreTest, AFifoIsRefusedAtOnceAtOpenAndStart) {
  const std::string fifo = temp_ / "QV_fifo.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Should a read block after all, a writer releases it and the test fails instead
  // of hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, had_to_release = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
      had_to_release = true;
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  });

  EXPECT_EQ(Open(fifo), 0);
  EXPECT_FALSE(store_.modem_image().modem_image_ready);
  EXPECT_EQ(Load(fifo), 0);
  EXPECT_EQ(Open("/dev/null"), 0);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(had_to_release);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_FILE_OPEN_FAIL, IDS_FILE_OPEN_FAIL,
                                                  IDS_INCOMPATIBLE_BINARY, IDS_FILE_OPEN_FAIL}));
}

TEST_F(ImageStoreTest, AnArchivesSessionEntryIsLoadedIntoMemory) {
  const Bytes image = test::MakeImage();
  const std::string zip = temp_ / "fw.stf";
  test::WriteZip(zip, {{"QV_modem.bin", Bytes(1000, 7)}, {"SOCQV_main.bin", image}});
  ASSERT_EQ(Load(zip), 1);
  EXPECT_TRUE(store_.image().from_archive);
  ASSERT_EQ(store_.image().length, image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), store_.image().bytes().begin()));
  EXPECT_TRUE(log_.Logged("zipped bianry check parse bsp ver : pass"));
  EXPECT_TRUE(versions_.zipped_bsp.valid);
  // The session end releases it.
  store_.Reset();
  EXPECT_FALSE(store_.image().data);
  EXPECT_FALSE(store_.image().from_archive);
}

TEST_F(ImageStoreTest, AnArchiveWithOnlyAModemEntry) {
  const std::string zip = temp_ / "modem.stf";
  const Bytes modem(5000, 0x42);
  test::WriteZip(zip, {{"QV_modem.bin", modem}});

  ASSERT_EQ(Open(zip), 1);
  EXPECT_TRUE(store_.modem_image().modem_image_ready);
  EXPECT_EQ(store_.modem_image().modem_image_path, Stamp() + "QV_modem.bin");
  EXPECT_EQ(test::ReadFile(Stamp() + "QV_modem.bin"), modem);

  // START finds no session entry.
  EXPECT_EQ(Load(zip), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_INCOMPATIBLE_BINARY}));

  // With a handset already found on the regular route, OPEN refuses it.
  host_.single_handset_found = true;
  EXPECT_EQ(Open(zip), 0);
  EXPECT_EQ(host_.ButtonStrings().back(), IDS_INCOMPATIBLE_BINARY);
}

TEST_F(ImageStoreTest, AnArchiveWithAStrangerEntry) {
  const std::string zip = temp_ / "fw.stf";
  test::WriteZip(zip, {{"SOCQV_main.bin", test::MakeImage()}, {"readme.txt", Bytes(10, 'x')}});
  EXPECT_EQ(Open(zip), 1);
  EXPECT_FALSE(fs::exists(ExtractionRoot(temp_ / "tmp")));
  EXPECT_EQ(Load(zip), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_WRONG_IMAGE_101}));
  EXPECT_TRUE(log_.Logged("바이너리 이름이 QV_ or SOCQV_가 아님"));
}

TEST_F(ImageStoreTest, EntrySizeLimit) {
  const std::string at_limit = temp_ / "limit.stf", above = temp_ / "above.stf";
  test::WriteZip(at_limit, {{"QV_big.bin", Bytes(kMaxImageSize)}});
  test::WriteZip(above, {{"QV_big.bin", Bytes(kMaxImageSize + 1)}});
  EXPECT_EQ(Open(at_limit), 1);
  EXPECT_EQ(fs::file_size(Stamp() + "QV_big.bin"), kMaxImageSize);
  EXPECT_EQ(Open(above), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_FILE_SIZE_BIG}));
  EXPECT_TRUE(log_.Logged("IDS_FILE_SIZE_BIG occur"));

  test::WriteZip(above, {{"SOCQV_big.bin", Bytes(kMaxImageSize + 1)}});
  EXPECT_EQ(Load(above), 0);
  EXPECT_EQ(host_.ButtonStrings().back(), IDS_FILE_SIZE_BIG);
}

TEST_F(ImageStoreTest, EntryNamesNeverLeadOutsideTheExtractionFolder) {
  for (const std::string name : {"QV_../../x.bin", "QV_a\\..\\..\\..\\y.bin", "QV_/../z.bin"}) {
    SCOPED_TRACE(name);
    host_.Clear();
    const std::string zip = temp_ / "evil.stf";
    test::WriteZip(zip, {{name, Bytes(100, 1)}});
    EXPECT_EQ(Open(zip), 0);
    // Refused like an entry that cannot be extracted: the session ends with 200.
    EXPECT_EQ(host_.ends, std::vector<int>{IDS_WRONG_IMAGE_99});
    EXPECT_TRUE(host_.ButtonStrings().empty());
    EXPECT_FALSE(store_.modem_image().modem_image_ready);
    EXPECT_TRUE(AllFiles() == std::vector<std::string>{zip});
  }
  // At START such names are no session entries at all.
  for (const std::string name : {"../../x.bin", "/tmp/x.bin"}) {
    host_.Clear();
    const std::string zip = temp_ / "evil.stf";
    test::WriteZip(zip, {{name, Bytes(100, 1)}});
    EXPECT_EQ(Load(zip), 0);
    EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_WRONG_IMAGE_101}));
  }
  EXPECT_FALSE(fs::exists(temp_ / "x.bin"));
  EXPECT_FALSE(fs::exists(fs::path(temp_.path()).parent_path() / "x.bin"));

  // A NUL byte would cut the name short where the system sees it: "QV_a.bin" would be
  // written for "QV_a.bin\0.txt". The archive is patched, its writer stops at a NUL.
  host_.Clear();
  const std::string zip = temp_ / "evil.stf";
  test::WriteZip(zip, {{"QV_a.bin#.txt", Bytes(100, 1)}});
  const Bytes raw = test::ReadFile(zip);
  std::string bytes(raw.begin(), raw.end());
  for (std::size_t at; (at = bytes.find("QV_a.bin#")) != std::string::npos;) bytes[at + 8] = '\0';
  test::WriteFile(zip, Bytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(Open(zip), 0);
  EXPECT_EQ(host_.ends, std::vector<int>{IDS_WRONG_IMAGE_99});
  EXPECT_TRUE(host_.ButtonStrings().empty());
  EXPECT_TRUE(AllFiles() == std::vector<std::string>{zip});
}

TEST_F(ImageStoreTest, NestedFoldersInAnEntryNameAreCreatedInside) {
  const std::string zip = temp_ / "nested.stf";
  test::WriteZip(zip, {{"QV_dir\\sub/modem.bin", Bytes(10, 3)}});
  ASSERT_EQ(Open(zip), 1);
  EXPECT_EQ(test::ReadFile(Stamp() + "QV_dir/sub/modem.bin"), Bytes(10, 3));
}

// Makes the first entry's headers, local and central, claim `size` uncompressed bytes.
void SetUncompressedSize(const std::string& zip, std::uint32_t size) {
  Bytes b = test::ReadFile(zip);
  auto patch = [&](std::uint8_t kind, std::size_t offset) {
    for (std::size_t i = 0; i + offset + 4 < b.size(); ++i) {
      if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == kind && b[i + 3] == kind + 1) {
        for (std::size_t k = 0; k < 4; ++k) b[i + offset + k] = (size >> (8 * k)) & 0xFF;
        return;
      }
    }
  };
  patch(3, 22);  // local file header
  patch(1, 24);  // central directory record
  test::WriteFile(zip, b);
}

TEST_F(ImageStoreTest, DamagedArchivesAreRefusedNeverTrusted) {
  const Bytes image = test::MakeImage();
  const std::string zip = temp_ / "fw.stf";

  // A header that says less than the entry inflates to.
  test::WriteZip(zip, {{"SOCQV_main.bin", image}});
  SetUncompressedSize(zip, 1000);
  EXPECT_EQ(Load(zip), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_FILE_SIZE_BIG}));
  host_.Clear();
  test::WriteZip(zip, {{"QV_modem.bin", image}});
  SetUncompressedSize(zip, 1000);
  EXPECT_EQ(Open(zip), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_FILE_SIZE_BIG}));
  EXPECT_FALSE(fs::exists(Stamp() + "QV_modem.bin"));

  // Data damaged in the middle: the extraction fails, the session ends with 200.
  host_.Clear();
  test::WriteZip(zip, {{"SOCQV_main.bin", image}});
  Bytes b = test::ReadFile(zip);
  for (std::size_t i = b.size() / 2; i < b.size() / 2 + 64; ++i) b[i] ^= 0x5A;
  test::WriteFile(zip, b);
  EXPECT_EQ(Load(zip), 0);
  EXPECT_EQ(host_.ends, std::vector<int>{IDS_WRONG_IMAGE_99});
  EXPECT_TRUE(host_.ButtonStrings().empty());
  EXPECT_FALSE(store_.image().data);

  // Cut short: no longer an archive, and no usable image either.
  host_.Clear();
  test::WriteZip(zip, {{"SOCQV_main.bin", image}});
  b = test::ReadFile(zip);
  b.resize(b.size() / 2);
  test::WriteFile(zip, b);
  EXPECT_EQ(Load(zip), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_WRONG_BSP_VER, IDS_INCOMPATIBLE_BINARY}));
}

TEST_F(ImageStoreTest, TwoOpensInOneSecondLeaveOnlyTheLatestExtraction) {
  const std::string first = temp_ / "a.stf", second = temp_ / "b.stf";
  test::WriteZip(first, {{"QV_first.bin", Bytes(10, 1)}});
  test::WriteZip(second, {{"QV_second.bin", Bytes(20, 2)}});
  ASSERT_EQ(Open(first), 1);
  ASSERT_EQ(Open(second), 1);
  EXPECT_FALSE(fs::exists(Stamp() + "QV_first.bin"));
  EXPECT_EQ(test::ReadFile(Stamp() + "QV_second.bin"), Bytes(20, 2));
  EXPECT_EQ(store_.modem_image().modem_image_path, Stamp() + "QV_second.bin");
}

TEST_F(ImageStoreTest, TheExtractionRootIsAPrivateFolderOfTheUser) {
  // Under the user's runtime folder when there is one; the user id is in the name.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
  EXPECT_EQ(ExtractionBase(), temp_ / "run");
  unsetenv("XDG_RUNTIME_DIR");
  // Without it, the user's cache folder, never a name anyone could make first in /tmp.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const std::string cache_restore = cache != nullptr ? cache : "";
  setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
  EXPECT_EQ(ExtractionBase(), temp_ / "cache");
  EXPECT_TRUE(fs::is_directory(temp_ / "cache"));
  if (cache != nullptr) {
    setenv("XDG_CACHE_HOME", cache_restore.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  EXPECT_NE(ExtractionRoot("/x").find("-" + std::to_string(geteuid()) + "/"), std::string::npos);

  test::WriteZip(temp_ / "modem.stf", {{"QV_modem.bin", Bytes(10, 1)}});
  ASSERT_EQ(Open(temp_ / "modem.stf"), 1);
  // The root and this process's folder below it.
  const std::string own = OwnExtractionFolder(Root());
  EXPECT_EQ(own.substr(Root().size()).rfind(std::to_string(getpid()) + "-", 0), 0u);
  for (const std::string& folder : {Root(), own}) {
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(ImageStoreTest, AnOpenLeavesOtherProcessesExtractionsAndClearsWhatEndedOnesLeft) {
  // A process that has ended: a child that was reaped.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string root = Root();
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  enum class Mark { kNone, kHeld, kLeft };
  struct Left {
    std::string name;
    bool stays;
    Mark mark = Mark::kNone;
  } left[] = {
      {std::to_string(getppid()) + "-00000000000000aa", true},  // a running upgrader's
      {std::to_string(getpid()) + "-00000000000000bb", true},   // this id, an earlier random
      {std::to_string(child) + "-00000000000000cc", false},     // killed outright
      {"20261215_101010", false},                               // not a process's at all
      // An upgrader in another PID namespace (a container sharing the folder): its id
      // means nothing here, its lock on the mark says it runs.
      {"4194000-00000000000000dd", true, Mark::kHeld},
      // Its id given to another process since it ended: the mark is no longer held.
      {std::to_string(getppid()) + "-00000000000000ee", false, Mark::kLeft},
  };
  std::vector<int> held;
  for (const Left& l : left) {
    fs::create_directories(root + l.name + "/20261215_101010");
    test::WriteFile(root + l.name + "/20261215_101010/QV_x.bin", Bytes(4, 1));
    if (l.mark == Mark::kNone) continue;
    const int fd = ::open((root + l.name + "/.in-use").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (l.mark == Mark::kHeld) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    held.push_back(fd);
  }
  test::WriteZip(temp_ / "modem.stf", {{"QV_modem.bin", Bytes(10, 1)}});
  ASSERT_EQ(Open(temp_ / "modem.stf"), 1);
  for (const Left& l : left) {
    EXPECT_EQ(fs::exists(root + l.name + "/20261215_101010/QV_x.bin"), l.stays) << l.name;
  }
  EXPECT_EQ(test::ReadFile(Stamp() + "QV_modem.bin"), Bytes(10, 1));
  for (const int fd : held) ::close(fd);
  // This process's own folder is marked, and a second open keeps the mark.
  ASSERT_EQ(Open(temp_ / "modem.stf"), 1);
  {
    const int fd = ::open((OwnExtractionFolder(root) + ".in-use").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0) << "this process's folder is not marked in use";
    ::close(fd);
  }

  // When this process ends, its own folder goes with it.
  RemoveOwnExtractionFolders();
  EXPECT_FALSE(fs::exists(OwnExtractionFolder(root)));
  EXPECT_TRUE(fs::exists(root + left[0].name));
}

TEST_F(ImageStoreTest, AnExtractionRootThatIsNotAPrivateFolderIsNeverUsed) {
  // Another user of a shared temporary folder may have put any of these in its place.
  struct Case {
    std::string what;
    std::function<void(const std::string& root, const std::string& elsewhere)> plant;
    bool needs_root = false;
  };
  auto folder = [](mode_t mode) {
    return [mode](const std::string& root, const std::string&) {
      ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
      ASSERT_EQ(chmod(root.c_str(), mode), 0);
    };
  };
  std::vector<Case> cases = {
      // Of ours and closed to others: only the link itself shows what it is.
      {"a link to a private folder of ours",
       [](const std::string& root, const std::string& elsewhere) {
         ASSERT_EQ(chmod(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), root.c_str()), 0);
       }},
      {"a private folder of another user",
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
         ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
       },
       true},
      {"a file", [](const std::string& root, const std::string&) {
         test::WriteFile(root, Bytes(3, 7));
       }}};
  // Any access for the group or for others, reading and entering as much as writing.
  for (const mode_t mode : {0777, 0770, 0750, 0705, 0702}) {
    cases.push_back({"a folder of mode 0" + std::to_string(mode >> 6) +
                         std::to_string(mode >> 3 & 7) + std::to_string(mode & 7),
                     folder(mode)});
  }
  const std::string zip = temp_ / "modem.stf";
  test::WriteZip(zip, {{"QV_modem.bin", Bytes(5000, 0x42)}});
  std::string root = ExtractionRoot(temp_ / "tmp");
  root.pop_back();  // without its trailing slash
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      std::printf("%s: skipped, only root can give a folder to another user\n", c.what.c_str());
      continue;
    }
    fs::remove_all(temp_ / "elsewhere");
    fs::create_directory(temp_ / "elsewhere");
    c.plant(root, temp_ / "elsewhere");
    host_.Clear();
    const auto before = AllFiles();
    const std::size_t log_from = log_.Size();

    EXPECT_EQ(Open(zip), 0);
    EXPECT_FALSE(store_.modem_image().modem_image_ready);
    EXPECT_EQ(host_.ends, std::vector<int>{IDS_WRONG_IMAGE_99});
    EXPECT_EQ(AllFiles(), before);  // nothing written, nothing removed
    EXPECT_TRUE(fs::is_empty(temp_ / "elsewhere"));
    bool named = false;
    for (const auto& line : log_.Texts(log_from)) {
      named = named || (line.starts_with("The folder " + root) &&
                        line.find("Remove it") != std::string::npos);
    }
    EXPECT_TRUE(named);
    // Said where the user looks, not only in the log.
    ASSERT_EQ(host_.boxes.size(), 1u);
    EXPECT_EQ(host_.boxes[0].text.rfind("The folder " + root + ", where the image is unpacked, ", 0), 0u)
        << host_.boxes[0].text;
    EXPECT_TRUE(fs::exists(fs::symlink_status(root)));
    fs::remove_all(root);
  }
}

// An archive that asks for more work than an image archive can (a central directory
// pointing entry after entry at one large entry, say) is refused with words after a
// bounded amount of it, at START and at OPEN; a stop leaves it at the next entry.
TEST_F(ImageStoreTest, AnArchiveIsReadWithinABudgetAndLeftAtAStop) {
  std::vector<std::pair<std::string, Bytes>> many;
  for (int i = 0; i < 300; ++i) many.push_back({"SOCQV_" + std::to_string(i) + ".bin", Bytes(10, 1)});
  test::WriteZip(temp_ / "many.stf", many);
  // Four images of 25 MiB: a hundred MiB to inflate, past three images' worth.
  const Bytes big(25u << 20, 0);
  test::WriteZip(temp_ / "big.stf", {{"QV_a.bin", big}, {"QV_b.bin", big}, {"QV_c.bin", big},
                                     {"QV_d.bin", big}});
  const struct {
    std::string file;
    bool open;  // OPEN (the modem path) rather than START
  } cases[] = {{"many.stf", false}, {"many.stf", true}, {"big.stf", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.open ? " at OPEN" : " at START"));
    host_.Clear();
    EXPECT_EQ(c.open ? Open(temp_ / c.file) : Load(temp_ / c.file), 0);
    const std::string& words = store_.failure().words;
    EXPECT_NE(words.find("is not an image archive: it holds more than 256 entries or "
                         "unpacks to more than 87 MiB"),
              std::string::npos)
        << words;
    EXPECT_EQ(host_.ButtonStrings(), std::vector<LPARAM>{IDS_INCOMPATIBLE_BINARY});
    EXPECT_FALSE(store_.modem_image().modem_image_ready);
  }
  // The budget's own edge: 256 entries are read whole, the 257th is one too many.
  for (const int entries : {256, 257}) {
    SCOPED_TRACE(entries);
    std::vector<std::pair<std::string, Bytes>> edge;
    for (int i = 1; i < entries; ++i) edge.push_back({"note" + std::to_string(i) + ".txt", Bytes(3, 1)});
    edge.push_back({"QV_modem.bin", Bytes(1000, 7)});
    test::WriteZip(temp_ / "edge.stf", edge);
    host_.Clear();
    store_.modem_image() = {};
    EXPECT_EQ(Open(temp_ / "edge.stf"), entries == 256 ? 1 : 0);
    EXPECT_EQ(store_.failure().words.empty(), entries == 256);
  }
  std::atomic<bool> stop{true};
  store_.SetStop(&stop);
  host_.Clear();
  EXPECT_EQ(Open(temp_ / "big.stf"), 0);
  EXPECT_EQ(store_.failure().cause, LoadFailure::Cause::kStopped);
  EXPECT_TRUE(host_.ButtonStrings().empty()) << "a stop is no refusal";
  store_.SetStop(nullptr);
}

TEST_F(ImageStoreTest, PlainModemImagesAtOpen) {
  const std::string path = temp_ / "QV_old.bin";
  test::WriteFile(path, Bytes(100, 9));
  EXPECT_EQ(Open(path), 1);
  EXPECT_TRUE(store_.modem_image().modem_image_ready);
  EXPECT_EQ(store_.modem_image().modem_image_path, path);
  EXPECT_TRUE(log_.Logged("old binary path = " + path));

  store_.modem_image() = {};
  EXPECT_EQ(Open(temp_ / "SOCQV_new.bin"), 1);  // read only at START
  EXPECT_FALSE(store_.modem_image().modem_image_ready);

  host_.single_handset_found = true;
  EXPECT_EQ(Open(path), 0);
  EXPECT_EQ(host_.ButtonStrings(), (std::vector<LPARAM>{IDS_INCOMPATIBLE_BINARY}));
}

TEST(ImageBuffer, SegmentCount) {
  for (const auto& [length, segments] : std::vector<std::pair<std::uint64_t, int>>{
           {0, 0}, {1, 1}, {65536, 1}, {65537, 2}, {131072, 2}, {kMaxImageSize, 464}}) {
    image_buffer_s image;
    image.send_length = length;
    update_segment_count(image);
    EXPECT_EQ(image.segment_count, segments) << length;
  }
}

TEST(ImageScan, TextsAreFoundInOrderAndTheLastOneWins) {
  // Each text as the parsers see it up to its first zero; the window goes on.
  std::vector<std::size_t> windows;
  auto scan = [&](const Bytes& image) {
    std::vector<std::pair<ImageText, std::string>> found;
    windows.clear();
    ScanImageTexts(image, [&](ImageText k, std::string_view t) {
      found.emplace_back(k, CText(t));
      windows.push_back(t.size());
    });
    return found;
  };
  // 37 bytes are too few to hold anything, even a marker at 0.
  Bytes tiny(37, 0);
  std::memcpy(tiny.data(), kStackMarker.data(), kStackMarker.size());
  EXPECT_TRUE(scan(tiny).empty());

  Bytes image = test::MakeImage();
  const std::string second = std::string(kStackMarker) + "QV_SOC_SECOND";
  std::memcpy(image.data() + 200000, second.data(), second.size() + 1);
  // A text that runs into the image's end ends there.
  const std::string tail = " SOCQV_9.9";
  std::memcpy(image.data() + image.size() - 38, tail.data(), tail.size());
  std::memset(image.data() + image.size() - 28, 'x', 28);
  const auto found = scan(image);
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0], std::make_pair(ImageText::kBsp, std::string("S8MAAZ01234 V2.1.0")));
  EXPECT_EQ(found[1],
            std::make_pair(ImageText::kStack, std::string("QV_SOC_TYPE_MRL_NORMAL_V1.2.3")));
  EXPECT_EQ(found[2].first, ImageText::kMmi);
  EXPECT_EQ(found[3], std::make_pair(ImageText::kStack, std::string("QV_SOC_SECOND")));
  EXPECT_EQ(found[4], std::make_pair(ImageText::kMmi, tail + std::string(28, 'x')));
  // Whole windows (BSP 256, stack and MMI 255), not cut at a zero; the last one by
  // the image's end.
  EXPECT_EQ(windows, (std::vector<std::size_t>{256, 255, 255, 255, 38}));
}

TEST(ImageScan, EveryPositionIsSeenWhateverTheBlockItFallsIn) {
  // Sizes and positions around the scan's 16-, 32- and 64-byte blocks and its tail.
  for (std::size_t size : {38u, 100u, 129u, 200u}) {
    for (std::size_t at = 0; at + 38 <= size; ++at) {
      Bytes image(size, 0x20);
      std::memcpy(image.data() + at, kMmiStart.data(), kMmiStart.size());
      std::vector<std::size_t> found;
      ScanImageTexts(image, [&](ImageText k, std::string_view t) {
        if (k == ImageText::kMmi)
          found.push_back(
              static_cast<std::size_t>(t.data() - reinterpret_cast<const char*>(image.data())));
      });
      EXPECT_EQ(found, std::vector<std::size_t>{at}) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace qv
