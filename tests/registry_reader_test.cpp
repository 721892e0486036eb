// The registry's two file-backed readers against what a user or a broken tree may hand
// them: things that are not files, files too large, keys too deep or too many.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/registry_file.h"
#include "platform/registry_sysfs.h"
#include "support/fake_sysfs.h"
#include "support/image_builder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string KeyPath(std::size_t depth) {
  std::string path = "k";
  for (std::size_t i = 1; i < depth; ++i) path += "\\k";
  return path;
}

// Each of these once hung, read as "no candidate port" without a word, or took memory
// in proportion to the file: now the reader returns at once with an empty view and says
// why, in the words the command line prints.
TEST(RegistryFileReader, AFileThatCannotBeReadIsSaidAndReadsEmpty) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* words;
  } cases[] = {
      {"missing", [](const std::string&) {}, "there is no such file"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); },
       "it is a folder, not a file"},
      // No writer ever opens it: a blocking open would wait for ever.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is a pipe (FIFO), not a file"},
      {"past the size a registry file has",
       [](const std::string& p) {
         Write(p, "");
         ASSERT_EQ(truncate(p.c_str(), kMaxRegistryFileBytes + 1), 0);
       },
       "it is larger than 4 MiB"},
      {"a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "it is a device, not a file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / ("registry-" + std::to_string(n++) + ".reg");
    c.make(path);
    FileRegistry registry(path);
    EXPECT_FALSE(registry.Open("HARDWARE"));
    EXPECT_EQ(registry.Problem(), "cannot read the registry file " + path + ": " + c.words);
  }

  // Once the file is there, the next snapshot reads it and the problem is gone.
  const std::string path = dir / "late.reg";
  FileRegistry registry(path);
  EXPECT_NE(registry.Problem(), "");
  Write(path, "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n\"\\\\Device\\\\VCP0\"=\"ttyUSB0\"\n");
  registry.Refresh();
  EXPECT_EQ(registry.Problem(), "");
  EXPECT_EQ(registry.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM")->Value("\\Device\\VCP0"), "ttyUSB0");

  // Lines that do not parse are said too, the first of them in full.
  Write(path, "[A]\nnot a value\n\"n\"=dword:123456789\n");
  registry.Refresh();
  EXPECT_EQ(registry.Problem(), "the registry file " + path +
                                    " has lines that were skipped: line 2: expected \"name\"=value "
                                    "(and 1 more)");

  // A hundred are kept in full; the rest are counted.
  std::string orphans;
  for (int i = 0; i < 150; ++i) orphans += "\"orphan\"=\"x\"\n";
  std::vector<std::string> errors;
  ParseRegistryText(orphans, &errors);
  ASSERT_EQ(errors.size(), 101u);
  EXPECT_EQ(errors[99], "line 100: a value before any [key]");
  EXPECT_EQ(errors[100], "50 more lines that do not parse");
  Write(path, orphans);
  registry.Refresh();
  EXPECT_EQ(registry.Problem(), "the registry file " + path +
                                    " has lines that were skipped: line 1: a value before any "
                                    "[key] (and 149 more)");
}

TEST(RegistryReader, KeysFarDeeperThanTheStackAreKeptAndDroppedWithoutRecursion) {
  // A chain of 400 000 keys: built, copied into a snapshot, opened and torn down.
  auto chain = std::make_unique<RegNode>();
  RegNode* at = chain.get();
  for (int i = 0; i < 400000; ++i) at = &at->Ensure("k");
  at->Set("v", "deep");
  {
    MemoryRegistry registry(std::move(chain));
    const auto key = registry.Open(KeyPath(400000));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Value("V"), "deep");
  }

  // From a file, a key as deep as the system's registry allows is taken; one deeper is
  // refused with its values, and said once.
  std::vector<std::string> errors;
  const auto root = ParseRegistryText("[" + KeyPath(kMaxKeyDepth) + "]\n\"v\"=\"512\"\n[" +
                                          KeyPath(400000) + "]\n\"v\"=\"x\"\n\"w\"=\"x\"\n",
                                      &errors);
  EXPECT_EQ(errors, std::vector<std::string>{"line 3: a key path deeper than 512 levels"});
  MemoryRegistry registry(CloneTree(*root));
  EXPECT_EQ(registry.Open(KeyPath(kMaxKeyDepth))->Value("v"), "512");
  EXPECT_FALSE(registry.Open(KeyPath(kMaxKeyDepth + 1)));
}

// The keys and values past the first few are found through an index: every one of them
// must still be found under its name in any case, in place, and in the order read.
TEST(RegistryReader, ManyKeysAndValuesAreFoundByNameInAnyCaseUpToTheLimit) {
  test::TempDir dir;
  constexpr int kValues = 60000;
  const std::size_t bus_keys = kMaxRegistryKeys - 2;  // "Values" and "Bus" are keys too
  std::string text = "[Values]\n";
  char line[64];
  for (int i = 0; i < kValues; ++i) {
    std::snprintf(line, sizeof line, "\"Name%05d\"=\"%d\"\n", i, i);
    text += line;
  }
  text += "\"NAME00000\"=\"again\"\n";
  for (std::size_t i = 0; i < bus_keys; ++i) {
    std::snprintf(line, sizeof line, "[Bus\\Key%06zu]\n", i);
    text += line;
  }
  text += "[bus\\KEY000000]\n\"v\"=\"same key\"\n[Bus\\OneTooMany]\n[Bus\\After]\n";
  const std::string path = dir / "many.reg";
  Write(path, text);

  FileRegistry registry(path);
  const std::size_t cut_line = 1 + kValues + 1 + bus_keys + 3;
  EXPECT_EQ(registry.Problem(), "the registry file " + path +
                                    " has lines that were skipped: line " +
                                    std::to_string(cut_line) +
                                    ": more than 100000 keys: the rest of the file is left out");
  const auto values = registry.Open("VALUES");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->ValueCount(), static_cast<std::size_t>(kValues));
  EXPECT_EQ(values->ValueAt(0)->name, "Name00000");
  EXPECT_EQ(values->ValueAt(0)->data, "again");
  for (int i = 0; i < kValues; ++i) {
    std::snprintf(line, sizeof line, "name%05d", i);
    ASSERT_EQ(values->Value(line), i == 0 ? "again" : std::to_string(i)) << line;
  }

  const auto bus = registry.Open("bus");
  ASSERT_TRUE(bus);
  ASSERT_EQ(bus->SubkeyCount(), bus_keys);
  for (std::size_t i = 0; i < bus_keys; ++i) {
    std::snprintf(line, sizeof line, "Key%06zu", i);
    ASSERT_EQ(bus->SubkeyName(i), line);
    std::snprintf(line, sizeof line, "kEY%06zu", i);
    const auto key = bus->OpenSubkey(line);
    ASSERT_TRUE(key) << line;
    ASSERT_EQ(key->name(), bus->SubkeyName(i));
  }
  EXPECT_EQ(bus->OpenSubkey("Key000000")->Value("v"), "same key");
  EXPECT_FALSE(bus->OpenSubkey("OneTooMany"));
  EXPECT_FALSE(bus->OpenSubkey("After"));
}

// An attribute that is not a small regular file reads as empty, at once, and the view
// names it; the rest of the device is read as usual.
TEST(SysfsReader, AnAttributeThatIsNoSmallFileReadsEmptyAndIsNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* words;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it is a pipe (FIFO), not a file"},
      // Sparse: its size is what counts, not what it holds.
      {"300 MB",
       [](const fs::path& p) {
         Write(p, "QV0001\n");
         ASSERT_EQ(truncate(p.c_str(), 300'000'000), 0);
       },
       "it is larger than 4 KiB"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "it is a folder, not a file"},
      // The kernel never links an attribute.
      {"a symbolic link",
       [](const fs::path& p) {
         Write(p.string() + "-real", "QV0001\n");
         fs::create_symlink(p.string() + "-real", p);
       },
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeSysfs sys;
    const fs::path usb = sys.Usb("1-1", "0403", "6001", nullptr);
    sys.UsbPort(usb, 0, "ttyUSB0", "ftdi_sio");
    c.make(usb / "serial");
    SysfsRegistry registry(sys.root());
    // No serial number: the adapter is named by where it is plugged in.
    const auto instance =
        registry.Open("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+&1-1A\\0000");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->Value("SerialNumber"), "");
    EXPECT_EQ(instance->Value("DeviceDesc"), "FT232R USB UART");
    EXPECT_EQ(registry.Problem(), "the device tree " + sys.root() +
                                      " has an attribute that was taken as empty: " +
                                      (usb / "serial").string() + ": " + c.words);
  }
}

TEST(SysfsReader, ATreeWithoutPortsIsSaid) {
  test::TempDir dir;
  Write(dir / "file", "");
  struct Case {
    std::string root;
    std::string words;
  } cases[] = {
      {dir / "none", "there is no such folder"},
      {dir / "file", "a part of its path is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    SysfsRegistry registry(c.root);
    EXPECT_FALSE(registry.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM")->ValueCount());
    EXPECT_EQ(registry.Problem(),
              "cannot read the serial ports in " + c.root + "/class/tty: " + c.words);
  }
}

}  // namespace
}  // namespace qv
