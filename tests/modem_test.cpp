// The modem-port procedure on the virtual clock against the simulated modem handset.
#include "modem_test_fixture.h"

namespace qv {
namespace {

using test::Bytes;
using test::FakeModemHost;
using test::ModemImage;
using test::ModemTest;

// The offset 98303 is the last byte of the 98304-byte boot area and still falls in sector 2, so
// the area after it begins with sector 3; the erase and write tests below rely on that split.
TEST_F(ModemTest, TheSectorMapAndHeaders) {
  EXPECT_EQ(sector_index(0), 0);
  EXPECT_EQ(sector_index(98303), 2);
  EXPECT_EQ(sector_index(131072), 4);
  EXPECT_EQ(sector_index(131072 * 2), 5);
  EXPECT_EQ(sector_index(64ull << 20), 258);
  // The header is 16 bytes: eight fixed ones, a zero, the command, then the length and the address
  // with their low byte first. 2048 is 0x0800 and goes out as 00 08; 0x818800 goes out as 00 88 81
  // 00.
  const auto h = flash_header(0xD1, 2048, 0x818800);
  EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0, 0xD1,
                                             0x00, 0x08, 0x00, 0x88, 0x81, 0x00}));
}

// The step is called directly on a prepared state, without modem_open or modem_start, so it runs
// to its end inside the call and needs no Join.
TEST_F(ModemTest, ErasingSendsEverySectorAndShowsProgressEverySecondOne) {
  auto& handset = AddHandset({.download_mode = true}, "KELD_GLOBAL USB Modem");
  ASSERT_EQ(link_.count_modem_handsets(), 1);
  link_.modem_in_procedure = true;
  Accept(procedure_.state(), ModemImage(4 << 20));
  // Sectors 0 to 2 hold the boot area and are left out here, so a last sector of 35 gives sectors
  // 3 to 35, which is 33 erase headers.
  procedure_.state().modem_last_sector = 35;
  EXPECT_EQ(procedure_.flash().erase_flash(), 0);
  const auto erases = Headers(handset, 0xE1);
  ASSERT_EQ(erases.size(), 33u);
  // An erase header carries the sector number in its length field, so this checks both the order
  // and that no sector is skipped or sent twice.
  for (std::size_t i = 0; i < erases.size(); ++i) EXPECT_EQ(erases[i].length, 3 + i);
  // Shown after the 1st, 3rd … (0 of 36 changes nothing), then 100 %.
  std::vector<int> expected;
  // The percentage is taken of 36, the last sector plus one, with integer division: 2 sent gives
  // 5, 4 sent gives 11, 32 sent gives 88. The closing 100 is shown separately once the erase is
  // over.
  for (int sent = 2; sent <= 32; sent += 2) expected.push_back(sent * 100 / 36);
  expected.push_back(100);
  // Only the tail of the log is compared, so progress shown before the erase loop does not matter.
  // The log must hold at least these 17 entries, or the iterator would start before its beginning.
  std::vector<int> shown(host_.progress_log.end() - static_cast<std::ptrdiff_t>(expected.size()),
                         host_.progress_log.end());
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(host_.statuses.back(), "Erasing current version...    (1/2) (100%)");
}

TEST_F(ModemTest, ErasingFasterThanTenSecondsCountsAsAFailure) {
  AddHandset({.download_mode = true, .erase_ms = 100}, "KELD_GLOBAL USB Modem");
  link_.count_modem_handsets();
  Accept(procedure_.state(), ModemImage(4 << 20));
  // With the last sector at 10 only sectors 3 to 10 are erased. The handset takes them all and the
  // step still returns 1: an erase that is over too soon is not believed.
  procedure_.state().modem_last_sector = 10;
  EXPECT_EQ(procedure_.flash().erase_flash(), 1);
}

TEST_F(ModemTest, WritingWithAndWithoutTheBootArea) {
  for (bool boot_erase : {false, true}) {
    SCOPED_TRACE(boot_erase);
    // Each round has its own host, link and procedure, so neither an open port nor a progress text
    // from the first round can satisfy the checks of the second.
    FakeModemHost host;
    ModemLink link(registry_, opener_, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    auto& handset = AddHandset({.download_mode = true}, "KELD_GLOBAL USB Modem");
    link.count_modem_handsets();
    ModemImageState& s = procedure.state();
    // The 5000 bytes after the boot area split into 2048 + 2048 + 904, which makes the last block
    // a short one.
    Accept(s, ModemImage(98304 + 5000));
    s.boot_erase = boot_erase;
    EXPECT_EQ(procedure.flash().write_flash(), 0);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> writes;
    for (const auto& h : Headers(handset, 0xD1)) writes.emplace_back(h.length, h.address);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> expected;
    if (boot_erase) {
      // With the boot area erased, its 98304 / 2048 = 48 blocks go out first. The whole image then
      // follows from its start, 103304 bytes being 50 full blocks and 904 bytes, so the boot area
      // is written twice.
      for (std::uint32_t k = 0; k < 48; ++k) expected.emplace_back(2048, 0x800000 + 2048 * k);
      for (std::uint32_t k = 0; k < 50; ++k) expected.emplace_back(2048, 0x800000 + 2048 * k);
    } else {
      // Without the boot erase, writing starts behind the boot area, at 0x800000 + 98304 =
      // 0x818000, and what lies below that address is not touched.
      expected = {{2048, 0x818000}, {2048, 0x818800}};
    }
    expected.emplace_back(904, 0x819000);
    EXPECT_EQ(writes, expected);
    // The end of transfer must be the last header: after it no further block may follow.
    EXPECT_EQ(handset.report().headers.back().command, 0xC1);
    EXPECT_GE(handset.report().raw_bytes, 64u);  // the image's first 64 bytes, unframed
    EXPECT_EQ(host.colour, 0x97E60Au);
    EXPECT_EQ(host.progress_texts.back(), "Upgrade Success  ");
  }
}

TEST_F(ModemTest, ProgressOfAThirtyBlockAreaShowsBlocksZeroAndFifteen) {
  AddHandset({.download_mode = true}, "KELD_GLOBAL USB Modem");
  link_.count_modem_handsets();
  ModemImageState& s = procedure_.state();
  Accept(s, ModemImage(98304 + 2048 * 30));
  // The host logs a progress value only when it changes. Starting from 7 makes the 0 of block zero
  // visible; from 0 it would leave no entry.
  host_.progress = 7;  // a bar left somewhere by an earlier step
  host_.progress_log.clear();
  procedure_.flash().write_flash();
  // Block 15 of 30 gives 50. The blocks between show nothing, so the log has just these entries,
  // and the final 100 comes after the last block.
  EXPECT_EQ(host_.progress_log, (std::vector<int>{0, 50, 100}));

  // The phase selects both the wording and the "(2/2)" part of the status. The percentage is
  // padded to three places, hence the blank in "( 50%)".
  procedure_.flash().SetPhase(2);
  procedure_.flash().show_modem_progress(30, 60);
  EXPECT_EQ(host_.statuses.back(), "Upgrading MMI...    (2/2) ( 50%)");
}

// Only a newer handset or another operator's handset disables the start. The same version warns
// but may be installed again, and an older handset passes without a message.
TEST_F(ModemTest, OpenComparesTheImageWithTheHandset) {
  struct Case {
    const char* name;
    std::string handset_version;
    bool bad_identity;
    std::string message;
    bool start_enabled;
    BoxIcon icon;
  } cases[] = {
      {"same software", "QV_1.45_SATMR", false, "The selected SW is already installed!", true,
       BoxIcon::kWarning},
      {"handset newer", "QV_1.55_SATMR", false, "The selected SW is lower version!", false,
       BoxIcon::kWarning},
      {"handset older", "QV_1.35_SATMR", false, "", true, BoxIcon::kNone},
      {"another operator's handset", "QV_1.45_SATAT", false, "You cannot download this compay SW!",
       false, BoxIcon::kWarning},
      {"identity text changed", "QV_1.45_SATMR", true, "Binary file open Fail...!!!", true,
       BoxIcon::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModemHost host;
    ModemLink link(registry_, opener_, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    AddHandset({.version = c.handset_version});
    link.count_modem_handsets();
    Bytes image = ModemImage(300000);
    // One changed byte in the identity text is enough for OPEN to reject the file, whatever the
    // version says.
    if (c.bad_identity) image[30] = 'x';
    const std::string path = UseImage(image);
    procedure.modem_open(path);
    EXPECT_EQ(host.messages.empty() ? "" : host.messages.back(), c.message);
    EXPECT_EQ(host.start, c.start_enabled);
    if (!c.message.empty()) {
      EXPECT_EQ(host.icons.back(), c.icon);
    }
    // OPEN leaves the start enabled after a bad identity, so modem_start has to refuse by itself.
    // The check of host.started shows that it does so before the procedure begins.
    if (c.bad_identity) {
      procedure.modem_start(path);
      EXPECT_EQ(host.messages.back(), "Please select the upgrade File");
      EXPECT_EQ(host.icons.back(), BoxIcon::kWarning);
      EXPECT_FALSE(host.started);  // refused before anything started
    }
  }
}

TEST_F(ModemTest, AnImageWithoutAVersionBlock) {
  AddHandset();
  link_.count_modem_handsets();
  // With no version block to compare, the byte ten from the end decides: 'H' is accepted and 'x'
  // is not. The order of the pairs matters, because the modem_start after the loop needs the
  // incompatible image to be the one opened last.
  for (const auto& [mark, incompatible] : std::vector<std::pair<char, bool>>{{'H', false}, {'x', true}}) {
    Bytes image = ModemImage(300000);
    image[40000] = 'X';  // no " QV_" any more
    image[image.size() - 10] = static_cast<std::uint8_t>(mark);
    procedure_.modem_open(UseImage(image));
    EXPECT_EQ(procedure_.state().modem_image_incompatible, incompatible) << mark;
  }
  procedure_.modem_start(dir_ / "QV_modem.bin");
  EXPECT_EQ(host_.messages.back(), std::string(LoadString(57361)));
  EXPECT_EQ(host_.icons.back(), BoxIcon::kNone);
}

// The path through a regular upgrade: the search finds the handset, modem_open compares versions,
// modem_start launches the procedure, and Join waits for it and returns its result. What the
// handset and the host recorded is read only after Join.
TEST_F(ModemTest, AWholeUpgradeInAtModeWithAnNvMismatch) {
  // The handset's NV value differs from the image's, which is what brings the directory erase into
  // this run.
  auto& handset = AddHandset({.nv = "NV_0000000"});
  ASSERT_EQ(link_.start_up_modem_search(), 1);
  const std::string path = UseImage(ModemImage(4 << 20));
  procedure_.modem_open(path);
  procedure_.modem_start(path);
  EXPECT_EQ(procedure_.Join(), 0);
  EXPECT_EQ(host_.questions.front(), std::string(LoadString(57360)));
  EXPECT_TRUE(host_.started);
  EXPECT_TRUE(handset.report().directory_erased);
  EXPECT_TRUE(handset.report().reset);
  EXPECT_TRUE(handset.report().ended);
  // The flag goes along because, when it is false, the image's first 98304 bytes are never written
  // and the flash cannot be expected to hold them.
  EXPECT_TRUE(handset.FlashHolds(image_, procedure_.state().boot_erase));
  EXPECT_FALSE(procedure_.state().boot_erase);  // same boot stamp
  EXPECT_EQ(host_.statuses.back(), "Upgrade completed");
  EXPECT_EQ(host_.end_dialogs, 1);
  EXPECT_TRUE(host_.automatic);
  // write_flash leaves the bar in 0x97E60A, so this other colour shows that the procedure set it
  // again after the write.
  EXPECT_EQ(host_.colour, 0x326AC5u);
}

TEST_F(ModemTest, AWholeUpgradeOfAHandsetAlreadyInDownloadMode) {
  auto& handset = AddHandset({.download_mode = true}, "KELD_GLOBAL USB Modem");
  ASSERT_EQ(link_.start_up_modem_search(), 1);
  // The image carries a different boot stamp from the handset's. That difference alone turns
  // boot_erase on, and the boot area is then erased and written as well.
  const std::string path = UseImage(ModemImage(4 << 20, "QV_1.45_SATMR", "NV_0000001", "DW_VER0200"));
  procedure_.modem_open(path);
  procedure_.modem_start(path);
  EXPECT_EQ(procedure_.Join(), 0);
  // No AT mode: neither the switch into download mode nor the directory erase.
  for (const auto& command : handset.report().commands) {
    EXPECT_NE(command, "AT+MMI=\"USB_DOWNLOAD\"");
    EXPECT_NE(command, "AT+MMI=\"USB_DIR_ERASE\"");
  }
  EXPECT_TRUE(procedure_.state().boot_erase);  // another boot stamp on the handset
  EXPECT_TRUE(handset.FlashHolds(image_, true));
}

TEST_F(ModemTest, AHandsetAnsweringNeitherEndsWith57363) {
  AddHandset({.silent = true});
  // The count and the port are set by hand because a search that probes does not count a handset
  // that gives no answer; the procedure would then not get as far as the failure tested here.
  link_.modem_handset_count = 1;  // counted at start-up
  link_.modem_port_path = "ttyACM0";
  // Accept fills the state as a successful OPEN would, without asking the silent handset anything;
  // the path for modem_start is then read back from that state.
  Accept(procedure_.state(), ModemImage(300000));
  const std::string path = procedure_.state().modem_file_path;
  procedure_.modem_start(path);
  EXPECT_EQ(procedure_.Join(), 1);
  EXPECT_EQ(host_.messages.back(), std::string(LoadString(57363)));
  EXPECT_EQ(host_.icons.back(), BoxIcon::kNone);
  // After a failure both buttons must be usable again, or the user could not retry.
  EXPECT_TRUE(host_.start && host_.open);
}

// A modem class instance key 0000 as registry text.
std::string ModemEntry(const std::string& desc, const std::string& port) {
  // There is just the one instance, 0000, so text written with another port or description
  // replaces the device instead of adding a second one.
  return "[" + std::string(kModemClassKey) + "\\0000]\n\"DriverDesc\"=\"" + desc +
         "\"\n\"AttachedTo\"=\"" + port + "\"\n";
}

// The registry as a file that changes behind the link's back, as the machine's device
// list does when a handset comes and goes.
class ModemScanTest : public ModemTest {
 protected:
  void ListModem(const std::string& port, const std::string& desc = "Marlune QV USB Modem") {
    // The temporary stream truncates the file and closes it at the end of this statement, so the
    // new content is complete on disk before the next scan reads it.
    std::ofstream(dir_ / "registry.reg") << ModemEntry(desc, port);
  }
};

TEST_F(ModemScanTest, EveryScanSeesTheDevicesAsTheyAreNow) {
  FileRegistry registry(dir_ / "registry.reg");
  ModemLink link(registry, opener_, clock_, &host_);
  // Had the registry kept this empty view, the search below would find nothing.
  ASSERT_FALSE(registry.Open("SYSTEM").has_value());  // an empty view taken before the handset came
  ListModem("ttyACM0");
  opener_.AddHandset("ttyACM0");
  EXPECT_EQ(link.start_up_modem_search(), 1);

  // Back from a restart under another name: the answering port is found ...
  ListModem("ttyACM1");
  opener_.AddHandset("ttyACM1");
  ASSERT_TRUE(link.find_modem_port());
  EXPECT_EQ(link.modem_port_path, "ttyACM1");
  // find_modem_port leaves the port it found open. It is closed here so that the next search
  // starts afresh, as after a restart of the handset.
  link.close_modem_port();

  // ... and so is one in its download mode, which does not answer the probe, once the
  // old port has gone.
  ListModem("ttyACM2", "KELD_GLOBAL USB Modem");
  auto& downloading = opener_.AddHandset("ttyACM2", {.download_mode = true});
  ASSERT_TRUE(link.find_modem_port());
  EXPECT_EQ(link.modem_port_path, "ttyACM2");
  // Nothing opens the port between the search and this write, so a header arriving at this handset
  // shows that the link is really open on ttyACM2 and does not merely name it.
  link.modem_write(flash_header(FLASH_READ, 64, 0x200000));
  EXPECT_EQ(downloading.report().headers.size(), 1u);
}

TEST_F(ModemScanTest, APortThatRefusesItsSettingsEndsTheProgram) {
  // At start-up (a probed kind) and at OPEN (a kind counted without a probe).
  for (const char* desc : {"Marlune QV USB Modem", "KELD_GLOBAL USB Modem"}) {
    SCOPED_TRACE(desc);
    FakeModemHost host;
    MemoryRegistry registry;
    sim::MemoryModemPortOpener opener(clock_);
    auto& handset = opener.AddHandset("ttyACM0", {.refuses_settings = true});
    registry.Set(ParseRegistryText(ModemEntry(desc, "ttyACM0")));
    ModemLink link(registry, opener, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    // The probed kind already fails in the search, so modem_open is skipped. The other kind is
    // counted as 1 untouched and fails only when OPEN configures the port. Both ways must give the
    // same single message and exit status.
    if (link.start_up_modem_search() == 1) procedure.modem_open(UseImage(ModemImage(300000)));
    EXPECT_EQ(host.messages, std::vector<std::string>{"Please check your connection."});
    EXPECT_EQ(host.exit_status, 1);
    EXPECT_TRUE(handset.report().commands.empty());
    // Nothing is looked for any more while the program ends.
    EXPECT_FALSE(link.find_modem_port());
    // The failed search above must not repeat the message while the program is ending.
    EXPECT_EQ(host.messages.size(), 1u);
  }
}

TEST_F(ModemTest, AHandsetThatStopsReadingFailsTheWriteWithoutAnEnd) {
  auto& handset =
      AddHandset({.download_mode = true, .stop_reading_after_blocks = 5}, "KELD_GLOBAL USB Modem");
  link_.count_modem_handsets();
  ModemImageState& s = procedure_.state();
  Accept(s, ModemImage(4 << 20));
  const std::int64_t start = clock_.NowMs();
  // The bound allows 180 ms for each of the five blocks taken, the full limit of three writes that
  // time out, and five seconds of slack.
  EXPECT_EQ(procedure_.flash().write_flash(), 1);
  // Three writes waited out in a row, then the step gave up; the handset was not told
  // that the transfer had ended.
  EXPECT_LE(clock_.NowMs() - start, 5 * 180 + 3 * ModemWriteTotalMs(2048) + 5000);
  EXPECT_EQ(Headers(handset, 0xD1).size(), 5u);
  EXPECT_TRUE(Headers(handset, 0xC1).empty());
  EXPECT_NE(host_.progress_texts.empty() ? "" : host_.progress_texts.back(), "Upgrade Success  ");
  // Giving up also closes the port, so no later step can write into a transfer broken off halfway.
  EXPECT_FALSE(link_.is_open());
}

TEST_F(ModemTest, AStopEndsTheProcedureBeforeItsNextStepOrBlock) {
  struct Case {
    const char* name;
    // An empty command selects the header condition instead; for the cases with a command, header
    // and nth are unused.
    std::string command;            // the stop comes when the handset hears this line ...
    std::uint8_t header;            // ... or this header for the n-th time
    std::size_t nth;
    bool download_mode;             // it was switched before the stop
  } cases[] = {
      {"in the AT mode check", "AT+MMI=\"AT\"", 0, 0, false},
      {"in the NV check", "AT+MMI=\"NV_VER_CHECK\"", 0, 0, false},
      {"in the erase", "", 0xE1, 2, true},
      {"in the write", "", 0xD1, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModemHost host;
    ModemLink link(registry_, opener_, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    auto& handset = AddHandset({.nv = "NV_0000000"});
    ASSERT_EQ(link.start_up_modem_search(), 1);
    const std::string path = UseImage(ModemImage(4 << 20));
    procedure.modem_open(path);
    std::size_t heard = 0, progress_at_stop = 0;
    std::int64_t stopped_at = -1;
    // The callback runs when the handset has heard something, so the stop arrives while the
    // procedure is in the middle of that exchange, at the same point in each run.
    handset.OnHeard([&](const sim::ModemReport& r) {
      const bool hit = c.command.empty()
                           ? !r.headers.empty() && r.headers.back().command == c.header &&
                                 Headers(handset, c.header).size() == c.nth
                           : !r.commands.empty() && r.commands.back() == c.command;
      // Only the first match counts. The start value is -1 because 0 could be a valid time on the
      // virtual clock.
      if (stopped_at >= 0 || !hit) return;
      procedure.RequestStop();
      stopped_at = clock_.NowMs();
      // The total includes the line or header that triggered the stop, so an equal total after
      // Join means that not one more was sent.
      heard = r.commands.size() + r.headers.size();
      progress_at_stop = host.progress_log.size();
    });
    procedure.modem_start(path);
    EXPECT_EQ(procedure.Join(), 1);
    ASSERT_GE(stopped_at, 0);
    // Nothing more was sent, and no pause of the procedure was waited out.
    const sim::ModemReport& r = handset.report();
    EXPECT_EQ(r.commands.size() + r.headers.size(), heard);
    EXPECT_FALSE(r.ended);
    // The time is virtual, so any pause still waited out after the stop would show here in full.
    EXPECT_LT(clock_.NowMs() - stopped_at, 1000);
    // Nor did the bar run on through blocks that were never sent: the write loop left
    // at the block in flight.
    const int at_stop = progress_at_stop == 0 ? 0 : host.progress_log[progress_at_stop - 1];
    for (std::size_t i = progress_at_stop; i < host.progress_log.size(); ++i) {
      EXPECT_LE(host.progress_log[i], at_stop) << "progress " << host.progress_log[i] << " after the stop";
    }
    // A stop in one of the AT checks leaves the handset in its normal mode. From the erase on it
    // stays in download mode, and only then may the user be told so.
    EXPECT_EQ(handset.in_download_mode(), c.download_mode);
    EXPECT_EQ(!host.messages.empty() && host.messages.back() == kStoppedInDownloadMode,
              c.download_mode);
    EXPECT_EQ(host.end_dialogs, 0);
    EXPECT_TRUE(host.start && host.open);
  }
}

TEST_F(ModemTest, AHandsetThatCrawlsEndsTheWriteAtTheStepsBound) {
  // Every block is taken just within its own limit, but all of them would take hours.
  auto& handset = AddHandset({.download_mode = true, .block_ms = 6000}, "KELD_GLOBAL USB Modem");
  link_.count_modem_handsets();
  ModemImageState& s = procedure_.state();
  // At 6000 ms each, 100 blocks need 600 s. That is more than the step allows in total, although
  // no single write ever times out.
  Accept(s, ModemImage(98304 + 2048 * 100));
  std::int64_t writing = -1;  // from the first block on: the port is found before
  handset.OnHeard([&](const sim::ModemReport&) {
    if (writing < 0) writing = clock_.NowMs();
  });
  EXPECT_EQ(procedure_.flash().write_flash(), 1);
  // The bound is worked out from the bytes on the line: 64 unframed ones, 100 blocks with a
  // 16-byte header each, and a 16-byte end header, 206480 in all.
  const std::int64_t bound = WriteStepBoundMs(64 + 100 * (16 + 2048) + 16);
  ASSERT_GE(writing, 0);
  EXPECT_LE(clock_.NowMs() - writing, bound);
  // The step may give up at most one block's time before its bound; ending sooner would fail
  // handsets that are merely slow.
  EXPECT_GE(clock_.NowMs() - writing, bound - 6000);
  EXPECT_LT(Headers(handset, 0xD1).size(), 100u);
  EXPECT_TRUE(Headers(handset, 0xC1).empty());
}

TEST_F(ModemTest, FlashStepsOnAPortThatIsNotThereFail) {
  // The handset has gone: nothing can be written, so neither step may succeed.
  AddHandset({.download_mode = true}, "KELD_GLOBAL USB Modem");
  link_.count_modem_handsets();
  // The registry is emptied as well, or the search could fall back on the handset still listed
  // there and the steps would have a port to write to.
  registry_.Set(std::make_unique<RegNode>());
  link_.modem_port_path = "ttyACM9";
  ModemImageState& s = procedure_.state();
  Accept(s, ModemImage(300000));
  s.modem_last_sector = 100;
  EXPECT_EQ(procedure_.flash().erase_flash(), 1);
  EXPECT_EQ(procedure_.flash().write_flash(), 1);
}

TEST(ModemUdevRule, KeepsModemManagerAwayFromEveryKnownModemHandset) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/scripts/60-marlune-qv.rules");
  std::string modem_line;
  for (std::string line; std::getline(in, line);) {
    // The last line that names the product attribute is kept and all checks look at that line
    // alone, so the rule must hold every description and the ignore flag on one line.
    if (line.find("ATTRS{product}") != std::string::npos) modem_line = line;
  }
  ASSERT_FALSE(modem_line.empty());
  EXPECT_NE(modem_line.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos);
  // Matched as the search matches them: the description, then anything.
  for (const ModemKind& kind : kModemKinds) {
    // The trailing star accepts a numbered device such as "Marlune QV USB Modem #2", which the
    // search counts too.
    EXPECT_NE(modem_line.find(std::string(kind.description) + "*"), std::string::npos)
        << kind.description;
  }
}

// The result is 1 only for exactly one handset; none and two both give 0, and modem_handset_count
// tells them apart. A description shorter than a known one does not match, while one with text
// added does.
TEST_F(ModemTest, DescriptionsAndCounts) {
  struct Case {
    std::vector<std::pair<std::string, sim::ModemHandsetConfig>> devices;
    int count;
    int result;
  } cases[] = {
      {{{"Marlune QV USB Modem #2", {}}}, 1, 1},
      {{{"Marlune QV USB", {}}}, 0, 0},
      {{{"Marlune QV USB Modem", {.silent = true}}}, 0, 0},
      {{{"KELD_GLOBAL USB Modem", {.silent = true}}}, 1, 1},  // counted without a probe
      {{{"KELD_GLOBAL USB Modem", {}}, {"KELD_GLOBAL USB Modem", {}}}, 2, 0},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    MemoryRegistry registry;
    sim::MemoryModemPortOpener opener(clock);
    std::string text;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      const std::string port = "ttyACM" + std::to_string(i);
      // The second device gets instance 0099 instead of 0001, so the count must go through the
      // keys that exist and not stop at the first gap in their numbers.
      text += "[SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}\\00" +
              std::string(i == 1 ? "99" : "0" + std::to_string(i)) + "]\n\"DriverDesc\"=\"" +
              c.devices[i].first + "\"\n\"AttachedTo\"=\"" + port + "\"\n";
      opener.AddHandset(port, c.devices[i].second);
    }
    registry.Set(ParseRegistryText(text));
    FakeModemHost host;
    ModemLink link(registry, opener, clock, &host);
    EXPECT_EQ(link.count_modem_handsets(), c.result) << c.devices[0].first;
    EXPECT_EQ(link.modem_handset_count, c.count) << c.devices[0].first;
  }
}

}  // namespace
}  // namespace qv
