// The modem procedure's flash steps and what the file and the handset may do to them:
// the image read once before anything is erased, and an end of transfer that must be
// taken. On the virtual clock against the simulated modem handset.
#include "modem_test_fixture.h"

namespace qv {
namespace {

using test::Bytes;
using test::FakeModemHost;
using test::ModemImage;
using test::ModemTest;

TEST_F(ModemTest, TheImageIsReadOnceBeforeTheEraseAndKeptToTheEnd) {
  // The file OPEN accepted changes before the flash steps read it (the procedure ends
  // before it erases), or once they have (its bytes are kept: the upgrade completes).
  struct Case {
    const char* name;
    const char* when;  // what the handset has just heard
    bool truncate;     // shorter instead of gone
    bool completes;
  } cases[] = {
      {"gone before the flash steps", "AT+MMI=\"USB_DOWNLOAD\"", false, false},
      {"shorter than OPEN found it", "AT+MMI=\"USB_DOWNLOAD\"", true, false},
      {"gone once the boot area was compared", "D2 0x200040", false, true},
      {"gone during the erase", "E1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModemHost host;
    ModemLink link(registry_, opener_, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    auto& handset = AddHandset();
    ASSERT_EQ(link.start_up_modem_search(), 1);
    const std::string path = UseImage(ModemImage(4 << 20));
    procedure.modem_open(path);
    bool changed = false;
    handset.OnHeard([&](const sim::ModemReport& r) {
      const bool now = r.commands.size() > 0 && r.commands.back() == c.when && r.headers.empty();
      const bool header = !r.headers.empty() &&
                          ((c.when == std::string("E1") && r.headers.back().command == 0xE1) ||
                           (c.when == std::string("D2 0x200040") && r.headers.back().command == 0xD2 &&
                            r.headers.back().address == 0x200040));
      if (changed || !(now || header)) return;
      changed = true;
      if (c.truncate) {
        std::filesystem::resize_file(path, image_.size() - 1);
      } else {
        std::filesystem::remove(path);
      }
    });
    const Bytes image = image_;
    procedure.modem_start(path);
    const int result = procedure.Join();
    EXPECT_TRUE(changed);
    if (c.completes) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(procedure.ending().result, EndResult::kUpgraded);
      EXPECT_TRUE(handset.FlashHolds(image, procedure.state().boot_erase));
      EXPECT_EQ(Headers(handset, 0xC1).size(), 1u);
      EXPECT_EQ(host.statuses.back(), "Upgrade completed");
    } else {
      EXPECT_EQ(result, 1);
      // Refused (nothing was erased), and the user told where the handset was left.
      EXPECT_EQ(procedure.ending(),
                (SessionEnding{EndResult::kRefused, 57351, std::string(LoadString(57351)), {}}));
      EXPECT_EQ(host.messages.back(), kStoppedInDownloadMode);
      EXPECT_TRUE(Headers(handset, 0xE1).empty());
      EXPECT_TRUE(Headers(handset, 0xD1).empty());
      EXPECT_TRUE(Headers(handset, 0xC1).empty());
      EXPECT_NE(host.statuses.back(), "Upgrade completed");
    }
    EXPECT_TRUE(host.start && host.open);
  }
}

// A handset that takes every block but not the end of transfer stays in its download
// mode: the upgrade failed, and the user is told where the handset was left.
TEST_F(ModemTest, AnEndOfTransferTheHandsetDoesNotTakeFailsTheUpgrade) {
  std::size_t blocks = 0;
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "stops reading after the last block" : "takes everything");
    FakeModemHost host;
    ModemLink link(registry_, opener_, clock_, &host);
    ModemProcedure procedure(link, host, clock_);
    sim::ModemHandsetConfig config;
    if (stalls) config.stop_reading_after_blocks = static_cast<int>(blocks);
    auto& handset = AddHandset(config);
    ASSERT_EQ(link.start_up_modem_search(), 1);
    const std::string path = UseImage(ModemImage(4 << 20));  // an erase that takes its time
    procedure.modem_open(path);
    procedure.modem_start(path);
    EXPECT_EQ(procedure.Join(), stalls ? 1 : 0);
    blocks = Headers(handset, 0xD1).size();
    EXPECT_EQ(Headers(handset, 0xC1).size(), stalls ? 0u : 1u);
    if (stalls) {
      EXPECT_EQ(procedure.ending(),
                (SessionEnding{EndResult::kFailed, 0, kStoppedInDownloadMode, {}}));
      EXPECT_EQ(host.messages.back(), kStoppedInDownloadMode);
      EXPECT_NE(host.statuses.back(), "Upgrade completed");
      EXPECT_TRUE(std::find(host.progress_texts.begin(), host.progress_texts.end(),
                            "Upgrade Success  ") == host.progress_texts.end());
    }
  }
}

}  // namespace
}  // namespace qv
