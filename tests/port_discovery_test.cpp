/*
 * Checks how serial ports are found and told apart, from registry keys through to the candidate
 * list. The first tests write registry text with Service, Device and Map, parse it into a
 * MemoryRegistry and let PortDiscovery search it; the later ones build a fake sysfs tree that
 * SysfsRegistry presents under the same kind of keys. A port becomes a candidate when the driver's
 * device keys name it and the serial-port map lists it too. The adapter tests then check that a
 * key, together with the USB path, leads back to the same chip after its tty name or its
 * neighbours have changed. The remaining tests cover the registry text parser, the sorted port
 * list and saving the port settings.
 */
#include "serial/port_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "modem/modem_registry.h"
#include "platform/profile.h"
#include "platform/registry_file.h"
#include "platform/registry_sysfs.h"
#include "support/fake_sysfs.h"
#include "support/image_builder.h"
#include "support/recording_log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeSysfs;

// Writes a driver service's Enum key, with its device paths numbered from 0. The paths stand
// inside quoted values, so the caller must pass their backslashes already doubled.
std::string Service(const std::string& service, const std::vector<std::string>& paths) {
  std::string text = "[SYSTEM\\CurrentControlSet\\services\\" + service + "\\Enum]\n";
  text += "\"Count\"=dword:" + std::to_string(paths.size()) + "\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    text += "\"" + std::to_string(i) + "\"=\"" + paths[i] + "\"\n";
  }
  return text + "\"NextInstance\"=dword:1\n";
}

// Writes the key that gives a device its port name. Backslashes in a [key] line stand as they are,
// unlike those in quoted values, so id is passed plain.
std::string Device(const std::string& id, const std::string& port) {
  return "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\" + id +
         "\\0000\\Device Parameters]\n\"PortName\"=\"" + port + "\"\n";
}

// The value names are numbered in the order given, and this is the order in which the candidates
// are expected back.
std::string Map(const std::vector<std::string>& ports) {
  std::string text = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    text += "\"\\\\Device\\\\Port" + std::to_string(i) + "\"=\"" + ports[i] + "\"\n";
  }
  return text;
}

// In memory each separator is two backslashes, which ParseRegistryText reads as one, so discovery
// sees FTDIBUS\VID_0403+PID_6001+A7A\0000. That path must lead to the key Device writes for the
// same id.
const std::string kPath7 = "FTDIBUS\\\\VID_0403+PID_6001+A7A\\\\0000";

// Shares one registry and one log among a test's searches. The log is not cleared between them, so
// a test that looks at a single search has to remember where it began.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Loads the text, searches with a fresh PortDiscovery so that no list carries over from an
  // earlier call, and returns the port names in list order.
  std::vector<std::string> Search(const std::string& registry_text) {
    std::vector<std::string> errors;
    registry_.Set(ParseRegistryText(registry_text, &errors));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    PortDiscovery discovery(registry_, log_);
    const int n = discovery.SearchComPorts();
    std::vector<std::string> ports;
    for (const auto& p : discovery.m_portList) {
      // A search only lists candidates: none may be marked as found or have a baud rate yet.
      EXPECT_FALSE(p.bFound);
      EXPECT_EQ(p.nBaud, 0);
      ports.push_back(p.strPort);
    }
    EXPECT_EQ(n, static_cast<int>(ports.size()));
    return ports;
  }

  MemoryRegistry registry_;
  test::RecordingLog log_;
};

TEST_F(DiscoveryTest, Candidates) {
  // One path more than the 255 allowed, and none of them has a device key. COM7 can therefore turn
  // up in that case only if the bus is walked.
  std::vector<std::string> paths(256, "FTDIBUS\\\\VID_0403+PID_6001+NOWHEREA\\\\0000");
  // Each case gives the ports expected and whether the bus had to be walked for them. The two are
  // independent: the COM7/com7 case finds nothing and still must not walk, because its service key
  // supplied a path.
  struct Case {
    const char* name;
    std::string registry;
    std::vector<std::string> candidates;
    bool bus_walk;
  } cases[] = {
      {"mainboard port and a cable", Map({"COM1", "COM7"}) + Service("FTSER2K", {kPath7}) +
                                         Device("VID_0403+PID_6001+A7A", "COM7"),
       {"COM7"}, false},
      {"the same port under both services",
       Map({"COM1", "COM7"}) + Service("FTSER2K", {kPath7}) + Service("FTSER2K_ZR_QV", {kPath7}) +
           Device("VID_0403+PID_6001+A7A", "COM7"),
       {"COM7"}, false},
      {"no service keys: the bus is walked",
       Map({"COM1", "COM7"}) + Device("VID_0403+PID_6001+A7A", "COM7"), {"COM7"}, true},
      {"more than 255 device paths: the bus is walked",
       Map({"COM1", "COM7"}) + Service("FTSER2K", paths) + Device("VID_0403+PID_6001+A7A", "COM7"),
       {"COM7"}, true},
      {"names match case-sensitively",
       Map({"COM7"}) + Service("FTSER2K", {kPath7}) + Device("VID_0403+PID_6001+A7A", "com7"),
       {}, false},
      {"the map's order is kept",
       Map({"COM9", "COM3"}) + Device("VID_0403+PID_6001+A3A", "COM3") +
           Device("VID_0403+PID_6001+A9A", "COM9"),
       {"COM9", "COM3"}, true},
      {"Properties keys are never entered",
       Map({"COM5"}) +
           "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+A5A\\0000\\Properties]\n"
           "\"PortName\"=\"COM5\"\n",
       {}, true},
      {"no serial-port map", Device("VID_0403+PID_6001+A7A", "COM7"), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have left their lines in the log, and a walk among those must not count for
    // this one.
    const std::size_t before = log_.Size();
    EXPECT_EQ(Search(c.registry), c.candidates);
    const auto logs = log_.Texts(before);
    const bool walked = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
      // The walk logs bus keys; the device paths logged before it end in an instance.
      return l.starts_with("FTDIBUS\\VID_") && !l.ends_with("\\0000\n");
    });
    // Checked apart from the ports, since the walk and the service keys can give the same list.
    EXPECT_EQ(walked, c.bus_walk);
  }
}

TEST_F(DiscoveryTest, LogsEveryStep) {
  // Only the second service has a key here, so the expected lines contain no Enum heading for
  // FTSER2K.
  Search(Map({"COM1", "COM7"}) + Service("FTSER2K_ZR_QV", {kPath7}) +
         Device("VID_0403+PID_6001+A7A", "COM7"));
  // The order follows the search: the serial-port map, the service's device paths, the port name
  // behind each path, and last the match between the two lists. COM1 is in the map but has no
  // device key, so it drops out at the match.
  const std::vector<std::string> expected = {
      "found COM1 port\n",
      "found COM7 port\n",
      "FTSER2K_ZR_QV\\Enum : \n",
      "ADD FTDIPortPathInfo list - FTDIBUS\\VID_0403+PID_6001+A7A\\0000\n",
      "found in Registry, FTDI 1 port\n",
      "FTDIBUS\\VID_0403+PID_6001+A7A\\0000\n",
      "@@ADD FTDI list - COM7\n",
      "found FTDI 1 port\n",
      "COM7\n",
      "found match FTDI-current port COM7 port\n",
      "search complete 1 port\n",
      "COM7\n",
  };
  auto logs = log_.Texts();
  if (logs.size() > expected.size()) logs.resize(expected.size());  // a ModemManager note may follow
  // If fewer lines than expected were logged, nothing was cut above and the comparison fails on
  // the length.
  EXPECT_EQ(logs, expected);
  for (const auto& line : log_.lines()) {
    if (line.text.find("@@ADD FTDI list") != std::string::npos) {
      EXPECT_EQ(line.colour, kRed);
    }
  }
}

TEST(ListSerialPorts, SortsByTheNumberTheNameEndsWith) {
  MemoryRegistry registry(ParseRegistryText(Map({"COM10", "COM3", "COM4"})));
  // Sorted as text, COM10 would come before COM3. The number at the end decides instead, so 10
  // comes last.
  EXPECT_EQ(list_serial_ports(registry), (std::vector<std::string>{"COM3", "COM4", "COM10"}));
  registry.Set(ParseRegistryText(Map({"ttyUSB10", "ttyS0", "ttyUSB2"})));
  EXPECT_EQ(list_serial_ports(registry), (std::vector<std::string>{"ttyS0", "ttyUSB2", "ttyUSB10"}));
  // A registry without the serial-port map gives an empty list, not an error.
  EXPECT_TRUE(list_serial_ports(MemoryRegistry()).empty());
}

TEST(RegistryFile, TheDocumentedExampleAndMistakes) {
  // The path is joined to the source directory at compile time, so the test does not depend on the
  // directory it is run from. If the file cannot be read, the text stays empty and the check that
  // the map key opens fails.
  std::ifstream in(QV_SOURCE_DIR "/scripts/example-registry.reg");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> errors;
  MemoryRegistry registry(ParseRegistryText(text.str(), &errors));
  EXPECT_TRUE(errors.empty());
  const auto map = registry.Open("hardware\\devicemap\\serialcomm");  // any case
  ASSERT_TRUE(map);
  EXPECT_EQ(map->ValueAt(0)->name, "\\Device\\Serial0");
  EXPECT_EQ(map->ValueAt(0)->data, "ttyS0");
  const auto modems = ReadModemInstances(registry);
  // The size is asserted because the lines below index both entries.
  ASSERT_EQ(modems.size(), 2u);
  EXPECT_EQ(modems[0].DriverDesc, "Marlune QV USB Modem");
  EXPECT_EQ(modems[1].AttachedTo, "ttyACM1");

  errors.clear();
  ParseRegistryText("\"orphan\"=\"x\"\n[KEY\n[GOOD]\nname=\"x\"\n\"n\"=dword:zz\n\"ok\"=\"a\\\\b\"\n",
                    &errors);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "line 1: a value before any [key]", "line 2: a key line must end with ]",
                        "line 4: expected \"name\"=value", "line 5: dword: needs hexadecimal digits"}));
}

TEST_F(DiscoveryTest, TheSysfsViewOfACableAndAModem) {
  FakeSysfs sys;
  sys.MainboardPort("ttyS0");
  // The three ports differ in driver: a mainboard port, an ftdi_sio cable and a cdc_acm modem. All
  // of them belong in the serial-port map, but only the cable is a candidate.
  sys.UsbPort(sys.Usb("1-1", "0403", "6001", "QV0001"), 0, "ttyUSB0", "ftdi_sio");
  sys.UsbPort(sys.Usb("1-2", "1d6b", "0104", nullptr, "Marlune QV USB Modem"), 0, "ttyACM0",
              "cdc_acm");
  SysfsRegistry registry(sys.root());
  const auto map = registry.Open("HARDWARE\\DEVICEMAP\\SERIALCOMM");
  ASSERT_TRUE(map);
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < map->ValueCount(); ++i) listed.push_back(map->ValueAt(i)->data);
  // The map is ordered by name, not by the order in which the devices were added.
  EXPECT_EQ(listed, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyUSB0"}));

  PortDiscovery discovery(registry, log_);
  EXPECT_EQ(discovery.SearchComPorts(), 1);
  EXPECT_EQ(discovery.m_portList[0].strPort, "ttyUSB0");
  // The trailing A is added to the serial number QV0001 and stands for interface 0.
  EXPECT_EQ(discovery.FTDIPortPathInfo,
            (std::vector<std::string>{"FTDIBUS\\VID_0403+PID_6001+QV0001A\\0000"}));

  // The modem is found through its own keys: its USB product text becomes DriverDesc and its tty
  // becomes AttachedTo.
  const auto modems = ReadModemInstances(registry);
  ASSERT_EQ(modems.size(), 1u);
  EXPECT_EQ(modems[0].number, 0);
  EXPECT_EQ(modems[0].DriverDesc, "Marlune QV USB Modem");
  EXPECT_EQ(modems[0].AttachedTo, "ttyACM0");
  EXPECT_FALSE(registry.Open("SYSTEM\\CurrentControlSet\\services\\FTSER2K_ZR_QV"));
}

// Every tty ftdi_sio serves is a candidate once, under a key of its own that outlives a
// new tty name: the follow after a USB reset looks the port up by that key.
TEST_F(DiscoveryTest, EveryFtdiPortOnceUnderAKeyOfItsOwn) {
  // One row is one tty, and the row's index becomes the tty's number. The two rows for 1-2
  // describe two interfaces of one device, whose keys differ only in the last letter, A for
  // interface 0 and B for 1. Where a serial number is missing or shared, the key carries & and the
  // last part of the USB path.
  struct Port {
    const char* what;
    const char* usb;  // the USB device's path below the root hub
    const char* vendor;
    const char* product_id;
    const char* serial;  // nullptr: none
    int interface;
    const char* driver;
    const char* key;  // nullptr: not a candidate
  } ports[] = {
      {"a cable with a serial number", "1-1", "0403", "6001", "QV0001", 0, "ftdi_sio",
       "VID_0403+PID_6001+QV0001A"},
      {"a dual chip, first port", "1-2", "0403", "6010", "FT2X01", 0, "ftdi_sio",
       "VID_0403+PID_6010+FT2X01A"},
      {"a dual chip, second port", "1-2", "0403", "6010", "FT2X01", 1, "ftdi_sio",
       "VID_0403+PID_6010+FT2X01B"},
      {"no serial number", "1-3", "0403", "6001", nullptr, 0, "ftdi_sio",
       "VID_0403+PID_6001+&1-3A"},
      {"no serial number, behind a hub", "1-4/1-4.2", "0403", "6001", nullptr, 0, "ftdi_sio",
       "VID_0403+PID_6001+&1-4.2A"},
      {"the maker's own ids", "1-5", "2f1c", "0a01", "QV0042", 0, "ftdi_sio",
       "VID_2F1C+PID_0A01+QV0042A"},
      {"a backslash in the serial number", "1-6", "0403", "6015", "QV\\7", 0, "ftdi_sio",
       "VID_0403+PID_6015+QV_7A"},
      {"a USB modem", "1-7", "1d6b", "0104", nullptr, 0, "cdc_acm", nullptr},
      // Clone chips often carry one serial number: each keeps a key of its own.
      {"a clone chip", "1-8", "0403", "6001", "A50285BI", 0, "ftdi_sio",
       "VID_0403+PID_6001+A50285BI&1-8A"},
      {"its twin with the same serial number", "1-9", "0403", "6001", "A50285BI", 0, "ftdi_sio",
       "VID_0403+PID_6001+A50285BI&1-9A"},
      // Keys compare without regard to case: so must the serial numbers.
      {"a serial number only lower case tells apart", "2-1", "0403", "6001", "qv0009", 0,
       "ftdi_sio", "VID_0403+PID_6001+qv0009&2-1A"},
      {"the same in upper case", "2-2", "0403", "6001", "QV0009", 0, "ftdi_sio",
       "VID_0403+PID_6001+QV0009&2-2A"},
  };
  // The machine as it is, then after a USB reset with every tty under another name.
  auto build = [&](FakeSysfs& sys, int renumber) {
    sys.MainboardPort("ttyS0");
    // The hub has to exist for the port below it at 1-4/1-4.2. It has no tty of its own and so no
    // row in the table.
    sys.Usb("1-4", "05e3", "0608", nullptr, "USB2.0 Hub");
    for (std::size_t i = 0; i < std::size(ports); ++i) {
      const Port& p = ports[i];
      // The string_view makes this a comparison of the text, not of two pointers.
      const std::string prefix = std::string_view(p.driver) == "cdc_acm" ? "ttyACM" : "ttyUSB";
      sys.UsbPort(sys.Usb(p.usb, p.vendor, p.product_id, p.serial), p.interface,
                  prefix + std::to_string(i + renumber), p.driver);
    }
  };
  FakeSysfs before;
  build(before, 0);
  SysfsRegistry registry(before.root());
  PortDiscovery discovery(registry, log_);
  FakeSysfs after;
  // With twelve rows, an offset of 10 makes some names overlap: ttyUSB10 is the lower-case serial
  // number's port before the reset and the first cable's after it. Following the old name would
  // then reach the wrong device.
  build(after, 10);
  SysfsRegistry registry_after(after.root());
  PortDiscovery discovery_after(registry_after, log_);

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(ports); ++i) {
    // The modem is row 7 and is named ttyACM7, so there is no ttyUSB7 in the expected list.
    if (ports[i].key != nullptr) expected.push_back("ttyUSB" + std::to_string(i));
  }
  // This is a text sort, so ttyUSB10 and ttyUSB11 stand between ttyUSB1 and ttyUSB2.
  std::sort(expected.begin(), expected.end());  // the serial-port map's order: by name
  EXPECT_EQ(discovery.SearchComPorts(), static_cast<int>(expected.size()));
  std::vector<std::string> found;
  for (const auto& p : discovery.m_portList) found.push_back(p.strPort);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(discovery.FTDIPortPathInfo.size(), expected.size());  // the driver's own list

  for (std::size_t i = 0; i < std::size(ports); ++i) {
    const Port& p = ports[i];
    SCOPED_TRACE(p.what);
    const std::string tty = "ttyUSB" + std::to_string(i);
    if (p.key == nullptr) {
      // A port that is not a candidate has an empty key.
      EXPECT_EQ(discovery.AdapterOf("ttyACM" + std::to_string(i)), "");
      continue;
    }
    EXPECT_EQ(discovery.AdapterOf(tty), p.key);
    // Exactly one tty may answer to a key; two would mean that chips with the same serial number
    // share it.
    EXPECT_EQ(discovery.PortsOfAdapter(p.key), std::vector<std::string>{tty});
    // No search was run on discovery_after, so the lookup has to work from the registry alone. For
    // row 0 the same key gives ttyUSB0 before and ttyUSB10 after.
    EXPECT_EQ(discovery_after.PortsOfAdapter(p.key),
              std::vector<std::string>{"ttyUSB" + std::to_string(i + 10)});
  }
}

// A station's session keeps to its clone chip whether or not the twin with the same
// serial number is plugged in: its key changes with that, its USB path does not.
TEST_F(DiscoveryTest, ASessionKeepsToItsCloneChipAsItsTwinComesAndGoes) {
  // Both are keys of the chip at 1-8. While its serial number is unique the USB path is left out;
  // with the twin plugged in, &1-8 is added to tell the two apart.
  const std::string alone = "VID_0403+PID_6001+A50285BIA";
  const std::string with_twin = "VID_0403+PID_6001+A50285BI&1-8A";
  // The adapter the session was restricted to and the key it took on connecting are kept apart,
  // because the twin may have come or gone between the two moments.
  struct Case {
    const char* what;
    bool ours_plugged, twin_plugged;
    std::string restricted_to;
    std::string connected_as;  // the key the session took when it connected
    std::vector<std::string> found;
  } cases[] = {
      {"started alone, the twin plugged in since", true, true, alone, with_twin, {"ttyUSB0"}},
      {"started beside the twin, the twin gone since", true, false, with_twin, with_twin, {"ttyUSB0"}},
      {"started beside the twin, the twin still there", true, true, with_twin, with_twin, {"ttyUSB0"}},
      // Connected beside the twin, then both restarted and ours came back first: its key
      // is the one it had alone.
      {"started alone, connected beside the twin, back before it", true, false, alone, with_twin, {"ttyUSB0"}},
      // The twin came back first, alone, under the key ours had alone: not ours.
      {"started alone, the twin back before it", false, true, alone, with_twin, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs sys;
    // Ours is always at 1-8 with ttyUSB0 and the twin at 1-9 with ttyUSB1, so the name found shows
    // which chip was taken.
    if (c.ours_plugged) sys.UsbPort(sys.Usb("1-8", "0403", "6001", "A50285BI"), 0, "ttyUSB0", "ftdi_sio");
    if (c.twin_plugged) sys.UsbPort(sys.Usb("1-9", "0403", "6001", "A50285BI"), 0, "ttyUSB1", "ftdi_sio");
    SysfsRegistry registry(sys.root());
    PortDiscovery discovery(registry, log_);
    // The restriction is set before the search, which it narrows. The USB path goes with the key
    // because the key alone can mislead: in the last case the twin at 1-9 holds the very key ours
    // had alone, and only 1-8 rules it out.
    discovery.RestrictToAdapter(c.restricted_to, "1-8");
    discovery.SearchComPorts();
    std::vector<std::string> found;
    for (const auto& p : discovery.m_portList) found.push_back(p.strPort);
    EXPECT_EQ(found, c.found);
    // Looking the port up again by the connected key must agree with the search, even when that
    // key no longer exists. In the fourth case the registry has only the key without &1-8, and
    // ours is still found by its path.
    EXPECT_EQ(discovery.PortsOfAdapter(c.connected_as, "1-8"), c.found);
  }
}

TEST_F(DiscoveryTest, PortSettingsAreSavedInTheProfile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/KELD/Marlune QV Upgrader (v1.7.0).ini";
  // An ofstream creates the file but not its directory, so the directory has to be there first.
  fs::create_directories(dir.path() + "/KELD");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // profile is opened. Its two sections are there to show that saving leaves other settings alone.
  std::ofstream(path) << "[DEVELOPMENT]\nDEV=1\n\n[LINK]\nURL=https://example.org\n";
  Profile profile(path);
  PortDiscovery discovery(registry_, log_);
  // Noting only remembers the port and baud rate; SavePortSettings writes them to the profile.
  discovery.NotePortSettings("ttyUSB0", 460800);
  discovery.SavePortSettings(&profile);
  EXPECT_EQ(profile.GetString("COMPORT", "PORT"), "ttyUSB0");
  EXPECT_EQ(profile.GetInt("COMPORT", "BAUDRATE", 0), 460800);
  EXPECT_EQ(profile.GetInt("DEVELOPMENT", "DEV", 0), 1);
  EXPECT_EQ(profile.GetString("LINK", "URL"), "https://example.org");
  // A second save must replace the two values already in the COMPORT section.
  discovery.NotePortSettings("ttyUSB1", 115200);
  discovery.SavePortSettings(&profile);
  EXPECT_EQ(profile.GetString("COMPORT", "PORT"), "ttyUSB1");
  EXPECT_EQ(profile.GetInt("COMPORT", "BAUDRATE", 0), 115200);

  // A missing profile reads as defaults; one that cannot be written is logged.
  Profile missing(dir.path() + "/none/x.ini");
  EXPECT_EQ(missing.GetInt("DEVELOPMENT", "DEV", 0), 0);
  // A plain file stands where the profile's path needs a directory, so the write fails whatever
  // rights the test runs with.
  std::ofstream(dir.path() + "/file") << "x";
  Profile unwritable(dir.path() + "/file/sub/x.ini");
  discovery.NotePortSettings("ttyUSB0", 460800);
  discovery.SavePortSettings(&unwritable);
  // Asserted because back() must not be called on an empty list.
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_NE(log_.lines().back().text.find("the port settings were not saved to"),
            std::string::npos);
}

}  // namespace
}  // namespace qv
