/*
 * Checks the policy that decides whether an image may go to a handset and, if so, which byte range
 * of it is sent. The fixture owns the records, the options, a recording host and a recording log;
 * a test edits these, runs one check or the whole policy, and compares the result with the
 * messages and log texts left behind. The host and the log keep collecting for the length of a
 * test, so cases that share one clear the messages or note the log size before each run.
 */
#include "image/version_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "res/string_table.h"
#include "platform/messages.h"
#include "support/recording_front_end.h"
#include "support/recording_log.h"

namespace qv {
namespace {

// Records made here share one operator, date and hour, so two of them differ only in version
// number and second. The minute keeps whatever the struct starts with. Equal operators matter: the
// check returns false silently when they differ, before any version is compared.
mmi_version_s Mmi(std::uint32_t major, std::uint32_t minor, int second = 0) {
  mmi_version_s m;
  m.valid = true;
  m.operator_ = 2;
  m.major = major;
  m.minor = minor;
  m.year = 2024;
  m.month = 1;
  m.day = 15;
  m.hour = 12;
  m.second = static_cast<std::uint8_t>(second);
  return m;
}

// MMI 1.5 built in 2024 at this month index ("Jan" is 1), day and time.
mmi_version_s Built(int month, int day, int hour, int minute, int second = 0) {
  // Operator, year and version 1.5 come from Mmi, so two records from this helper tie on
  // everything but the build time, which then has to decide.
  mmi_version_s m = Mmi(1, 5, second);
  m.month = static_cast<std::uint8_t>(month);
  m.day = static_cast<std::uint8_t>(day);
  m.hour = static_cast<std::uint8_t>(hour);
  m.minute = static_cast<std::uint8_t>(minute);
  return m;
}

// Sets valid, which a plain {} record does not have: StackComparison uses {} as its unknown
// version. The emergency flag is not touched here; DecisionTable sets it separately.
stack_version_s Stack(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  stack_version_s s;
  s.valid = true;
  s.major = major;
  s.minor = minor;
  s.patch = patch;
  return s;
}

// Two records from this helper agree in every identity field, so a test can change a single field
// and know that this one caused the refusal.
bsp_version_s Bsp(std::uint32_t major) {
  bsp_version_s b;
  b.valid = true;
  b.kind = 'S';
  b.generation = '8';
  b.boot_type = 'M';
  b.variant = 'A';
  b.hw = {'A', 'Z', '0', '1', '2', '3', '4'};
  b.major = major;
  return b;
}

// The main window as the policy sees it: what it posted and sent, in order, and the
// answer the user gives to the same-version question.
class FakePolicyHost final : public PolicyHost {
 public:
  // Posted and sent messages share one vector, so their relative order survives; the last member,
  // false here and true in SendToMain, tells them apart.
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override {
    messages.push_back({msg, wparam, lparam, false});
  }
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override {
    messages.push_back({msg, wparam, lparam, true});
    // The same answer goes back for any sent message. As it starts as IDNO, a test that expects
    // the user to agree must set IDYES first.
    return answer;
  }
  std::vector<test::MainMessage> messages;
  LRESULT answer = IDNO;
};

// GoogleTest builds a new fixture for every test, so edits to the records and options never reach
// another test. Within a test they stay until changed back, which is why the loops below reset
// what they use.
class PolicyTest : public ::testing::Test {
 protected:
  // The starting records pass all three checks: MMI 1.6 is above 1.5, and the stack and bootloader
  // versions are equal. A test only has to spoil the part it examines.
  PolicyTest() {
    v_.image_mmi = Mmi(1, 6);
    v_.target_mmi = Mmi(1, 5);
    v_.image_stack = Stack(1, 2, 3);
    v_.target_stack = Stack(1, 2, 3);
    v_.image_bsp = Bsp(2);
    v_.target_bsp = Bsp(2);
  }
  // The policy over the records and options as they are now, for an image of
  // image_length_ bytes.
  VersionPolicy Policy() { return VersionPolicy(v_, options_, image_length_, host_, log_); }
  // The string numbers of the WM_USER_BTN_CTRL messages, in order.
  std::vector<LPARAM> ButtonStrings() const {
    // Takes posted and sent messages alike, so an empty result means that no button message went
    // out by either route.
    std::vector<LPARAM> out;
    for (const auto& m : host_.messages) {
      if (m.msg == WM_USER_BTN_CTRL) out.push_back(m.lparam);
    }
    return out;
  }
  // The policy ended nothing itself: no WM_USER_BTN_CTRL was sent (as a session end
  // sends it); ending a refused session is its caller's.
  bool NothingEnded() const {
    // Posted button messages are allowed, since a refusing check posts its string that way; only a
    // sent one counts as an ending. With no messages at all the result is true.
    return std::none_of(host_.messages.begin(), host_.messages.end(), [](const auto& m) {
      return m.msg == WM_USER_BTN_CTRL && m.sent;
    });
  }

  VersionRecords v_;
  PolicyOptions options_;
  std::uint64_t image_length_ = 300000;
  FakePolicyHost host_;
  test::RecordingLog log_;
};

// Runs the whole policy over combinations of check outcomes and overrides. The mmi, stack and bsp
// columns say how the records are built, the two flags after them are options, and the rest is
// expected: whether an area comes back, whether it includes the bootloader, and whether the stack
// check was reached. The downgrade option overrides an MMI refusal but not a stack refusal, and a
// forced bootloader overrides a bootloader mismatch.
TEST_F(PolicyTest, DecisionTable) {
  enum MmiCheck { kSkipped, kTrue, kFalse };
  struct Row {
    const char* name;
    MmiCheck mmi;
    bool stack, bsp, downgrade, forced_bootloader;
    bool go;
    int with_bootloader;
    bool stack_checked;
  } rows[] = {
      {"emergency handset", kSkipped, true, true, false, false, true, 0, true},
      {"all pass", kTrue, true, true, false, false, true, 0, true},
      {"all pass, downgrade allowed", kTrue, true, true, true, false, true, 0, true},
      {"mmi refuses", kFalse, true, true, false, true, false, 0, false},
      {"mmi refuses, downgrade allowed", kFalse, true, true, true, false, true, 0, true},
      {"stack refuses", kTrue, false, true, false, true, false, 0, true},
      {"stack refuses after a forced mmi", kFalse, false, true, true, true, false, 0, true},
      {"stack refuses, emergency", kSkipped, false, true, false, false, true, 0, true},
      {"bsp refuses", kTrue, true, false, false, false, false, 0, true},
      {"bsp refuses, emergency", kSkipped, true, false, false, false, false, 0, true},
      {"bsp refuses, bootloader forced", kTrue, true, false, false, true, true, 1, true},
      {"bsp passes, bootloader forced", kTrue, true, true, false, true, true, 1, true},
      {"bsp refuses after a forced mmi, bootloader forced", kFalse, true, false, true, true, true,
       1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    host_.messages.clear();
    VersionRecords& rec = v_;
    // Clears every record through the reference, so an emergency flag or a changed kind from the
    // row before cannot decide this one.
    rec = {};
    // A handset in emergency mode is given versions that would refuse the image: its
    // rows go on only because both checks are bypassed.
    rec.image_mmi = Mmi(1, r.mmi == kTrue ? 6 : 4);
    rec.target_mmi = Mmi(1, 5);
    // Patch 3 against 3 is equal and passes; patch 2 against 3 is lower and refuses.
    rec.image_stack = Stack(1, 2, r.stack ? 3 : 2);
    rec.target_stack = Stack(1, 2, 3);
    // The emergency flag sits in the handset's stack record, yet it bypasses the MMI comparison as
    // well as the stack one.
    rec.target_stack.emergency = r.mmi == kSkipped;
    rec.image_bsp = Bsp(2);
    rec.target_bsp = Bsp(2);
    if (!r.bsp) rec.target_bsp.kind = 'T';
    options_.downgrade_enable = r.downgrade;
    options_.forced_bootloader = r.forced_bootloader;
    // A forced stack would pass whatever the versions say, and the stack column would lose its
    // effect.
    options_.forced_stack = false;
    const std::size_t before = log_.Size();

    // The one call the session makes.
    const std::optional<SendArea> area =
        ApplyVersionPolicy(v_, options_, 300000, host_, log_);
    EXPECT_EQ(area.has_value(), r.go);
    EXPECT_TRUE(NothingEnded());
    const auto logs = log_.Texts(before);
    const bool stack_logged =
        std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
          // A stack check that was reached leaves one of two traces, the version line or the
          // emergency line, so both count. The emergency rows therefore expect true although no
          // versions are compared.
          return l.starts_with("binary stack ver") || l.starts_with("Marlune QV EMERGENCY");
        }) > 0;
    // False is expected in one row only: an MMI refusal without the downgrade option ends the run
    // before the stack check.
    EXPECT_EQ(stack_logged, r.stack_checked);
    if (r.mmi == kSkipped) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), "Marlune QV EMERGENCY boot mode\n"),
                logs.end());
      // Neither comparison may have logged its versions, which shows that they were skipped and
      // did not merely happen to pass.
      EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                              [](const std::string& l) {
                                return l.starts_with("binary mmi ver") ||
                                       l.starts_with("binary stack ver");
                              }),
                0);
    }
    // EXPECT_EQ above lets the test run on after a mismatch, so area is tested again before it is
    // dereferenced.
    if (r.go && area) {
      EXPECT_EQ(area->with_bootloader, r.with_bootloader);
      if (r.with_bootloader == 1) {
        EXPECT_EQ(area->offset, 0u);
        EXPECT_EQ(area->length, 300000u);
        EXPECT_EQ(area->segment_count, 5);
      } else {
        EXPECT_EQ(area->offset, 131072u);
        // Without the bootloader the first 131072 bytes are left out: 300000 - 131072 = 168928
        // bytes remain, in 3 segments instead of 5.
        EXPECT_EQ(area->length, 300000u - 131072u);
        EXPECT_EQ(area->segment_count, 3);
      }
    }
  }
}

// Starts each case from matching bootloader records, spoils one thing, and expects exactly one
// posted message with the matching string number. Development mode does not lift these refusals;
// it only changes the message's wparam from BTN_ENABLE to 0.
TEST_F(PolicyTest, BspRefusalsPostTheirStringsAndLogTheirReasons) {
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because the hardware cases added below
    // capture their index.
    std::function<void(VersionRecords&)> change;
    LPARAM string;
    std::string log;
  } cases[] = {
      {"kind", [](VersionRecords& r) { r.target_bsp.kind = 'T'; }, 156,
       "Marlune_QV Base Miss match, check BINARY\n"},
      {"generation", [](VersionRecords& r) { r.target_bsp.generation = '7'; }, 157,
       "Marlune_QV standard information Miss match, check BINARY\n"},
      {"boot type", [](VersionRecords& r) { r.target_bsp.boot_type = 'P'; }, 158,
       "Marlune_QV type Miss match, check BINARY\n"},
      {"older bootloader", [](VersionRecords& r) { r.image_bsp.major = 2, r.target_bsp.major = 3; },
       160,
       "Marlune_QV Bootloader version is higher than BINARY version. Downgrade is not allowed\n"},
      {"both unknown", [](VersionRecords& r) { r.image_bsp.valid = r.target_bsp.valid = false; },
       162,
       "Marlune_QV Bootloader version and Binary Bootloader version is unknown. Can't "
       "Upgrade\n"},
      {"image unknown", [](VersionRecords& r) { r.image_bsp.valid = false; }, 163,
       "Binary Bootloader version is unknown. Can't Upgrade. Check Binary image\n"},
      {"handset unknown", [](VersionRecords& r) { r.target_bsp.valid = false; }, 164,
       "Marlune_QV Bootloader version is unknown. Can't Upgrade. Reboot and reconnect Marlune QV "
       "and try again\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Each of the seven hardware characters counts, the first as much as the last.
  for (std::size_t i = 0; i < 7; ++i) {
    // No hardware character set by Bsp is 'Q', so each replacement is a real mismatch. The string
    // number is the same for all positions; only the log tells them apart, for example H/W[6] for
    // the last.
    all.push_back({"hardware character", [i](VersionRecords& r) { r.target_bsp.hw[i] = 'Q'; }, 171,
                   "Marlune_QV H/W[" + std::to_string(i) +
                       "] is miss-match. H/W upgrade is required \n"});
  }
  for (bool development : {false, true}) {
    for (const auto& c : all) {
      SCOPED_TRACE(c.log + (development ? ", development" : ""));
      host_.messages.clear();
      // Both sides are rebuilt because some cases change the image record and others the
      // handset's; a leftover change could trigger a different refusal first.
      v_.image_bsp = Bsp(2);
      v_.target_bsp = Bsp(2);
      c.change(v_);
      options_.development_mode = development;
      const std::size_t before = log_.Size();
      EXPECT_FALSE(Policy().check_bsp_version());
      const auto& posts = host_.messages;
      // ASSERT rather than EXPECT: the lines below index posts[0], which must exist.
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].msg, static_cast<UINT>(WM_USER_BTN_CTRL));
      EXPECT_EQ(posts[0].lparam, c.string);
      EXPECT_EQ(posts[0].wparam, development ? 0u : BTN_ENABLE);
      EXPECT_FALSE(posts[0].sent);
      // Only the last text is compared, so the check may log other lines before its reason.
      EXPECT_EQ(log_.Texts(before).back(), c.log);
    }
  }
}

TEST_F(PolicyTest, BspChoosesTheArea) {
  VersionPolicy policy = Policy();
  EXPECT_TRUE(policy.check_bsp_version());
  EXPECT_EQ(policy.area().offset, 131072u);
  EXPECT_TRUE(log_.Logged("Stack 영역만 전송합니다 [3]"));

  // The policy object made above is used again and must see this change, so it has to read the
  // caller's records, not a copy taken at construction. The image's bootloader 3 is now above the
  // handset's 2, and the area grows to the whole image.
  v_.image_bsp.major = 3;
  EXPECT_TRUE(policy.check_bsp_version());
  EXPECT_EQ(policy.area().offset, 0u);
  EXPECT_EQ(policy.area().with_bootloader, 1);
  EXPECT_TRUE(log_.Logged("Binary[BootVer]=3\tTarget[BootVer]=2"));
  EXPECT_TRUE(log_.Logged("Bootloader 영역까지 전부 전송합니다 [5]"));

  // An image no longer than the bootloader area leaves nothing to send.
  v_.image_bsp.major = 2;
  // Exactly the offset at which the area without the bootloader starts, so 131072 - 131072 = 0
  // bytes are left. The check still returns true; the caller has to look at the length to notice.
  // A new policy is made so that it receives the new length.
  image_length_ = 131072;
  VersionPolicy short_image = Policy();
  EXPECT_TRUE(short_image.check_bsp_version());
  EXPECT_EQ(short_image.area().length, 0u);
  EXPECT_EQ(short_image.area().segment_count, 0);
}

TEST_F(PolicyTest, MmiComparison) {
  // Lower minor (5 < 10 as numbers): refused, or allowed in development mode.
  v_.image_mmi = Mmi(1, 5);
  v_.target_mmi = Mmi(1, 10);
  EXPECT_FALSE(Policy().check_mmi_version());
  EXPECT_EQ(ButtonStrings(), (std::vector<LPARAM>{IDS_SW_LOWER}));
  EXPECT_TRUE(log_.Logged("binary mmi ver [1][5]"));
  EXPECT_TRUE(log_.Logged("target mmi ver [1][10]"));
  EXPECT_TRUE(log_.Logged("MMI version is lower than Binary version. Downgrade is not allowed"));
  options_.development_mode = true;
  EXPECT_TRUE(Policy().check_mmi_version());
  EXPECT_TRUE(log_.Logged("Development mode enable. force down-grade"));

  // The major number decides before the minor one: 1.9 is below 2.1, and 2.1 above 1.9.
  host_.messages.clear();
  options_.development_mode = false;
  v_.image_mmi = Mmi(1, 9);
  v_.target_mmi = Mmi(2, 1);
  EXPECT_FALSE(Policy().check_mmi_version());
  EXPECT_EQ(ButtonStrings(), (std::vector<LPARAM>{IDS_SW_LOWER}));
  host_.messages.clear();
  // The image is now 2.1 against 1.9. Passing posts nothing, so the message list stays empty.
  std::swap(v_.image_mmi, v_.target_mmi);
  EXPECT_TRUE(Policy().check_mmi_version());
  EXPECT_TRUE(host_.messages.empty());
  // Switched on again so that the next case shows the limit of development mode: it lifts a lower
  // version number, not an earlier build time.
  options_.development_mode = true;

  // Same version, image built one second earlier: refused even in development mode.
  host_.messages.clear();
  v_.image_mmi = Mmi(1, 5, 0);
  v_.target_mmi = Mmi(1, 5, 1);
  EXPECT_FALSE(Policy().check_mmi_version());
  EXPECT_EQ(ButtonStrings(), (std::vector<LPARAM>{IDS_SW_LOWER_BY_DATE}));
  EXPECT_TRUE(log_.Logged("MMI 버전 같지만, 컴파일 시간이 무효"));
  v_.image_mmi = Mmi(1, 5, 2);
  EXPECT_TRUE(Policy().check_mmi_version());
  EXPECT_TRUE(log_.Logged("MMI 버전 같지만, 컴파일 시간이 유효"));

  // Operators that differ, or an invalid record: false without a word.
  host_.messages.clear();
  const std::size_t before = log_.Size();
  v_.target_mmi.operator_ = 0;
  EXPECT_FALSE(Policy().check_mmi_version());
  // Restores the matching operator, so that the cleared valid flag alone causes the second
  // refusal.
  v_.target_mmi = Mmi(1, 5);
  v_.target_mmi.valid = false;
  EXPECT_FALSE(Policy().check_mmi_version());
  EXPECT_TRUE(log_.Texts(before).empty());
  EXPECT_TRUE(host_.messages.empty());
}

// With the same MMI version the build time decides, the date before the hour and the
// minutes as much as the seconds: a later build goes on without a word, an earlier one
// is refused with its string, the same one is asked about.
TEST_F(PolicyTest, MmiBuildTimesCompareAsPointsInTime) {
  enum Verdict { kLater, kEarlier, kSame };
  const struct Case {
    const char* name;
    mmi_version_s image, handset;
    Verdict verdict;
  } cases[] = {
      {"Jan 20 against Feb 10", Built(1, 20, 12, 0), Built(2, 10, 12, 0), kEarlier},
      {"Feb 10 against Jan 20", Built(2, 10, 12, 0), Built(1, 20, 12, 0), kLater},
      {"a minute earlier", Built(1, 15, 12, 34), Built(1, 15, 12, 35), kEarlier},
      {"a minute later", Built(1, 15, 12, 35), Built(1, 15, 12, 34), kLater},
      {"an hour later, minutes fewer", Built(1, 15, 13, 0), Built(1, 15, 12, 59), kLater},
      {"the same second", Built(1, 15, 12, 34, 56), Built(1, 15, 12, 34, 56), kSame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.messages.clear();
    v_.image_mmi = c.image;
    v_.target_mmi = c.handset;
    // Only a later build returns true. An earlier one and an equal one both return false here, as
    // the host answers IDNO, so the messages below are what separates them.
    EXPECT_EQ(Policy().check_mmi_version(), c.verdict == kLater);
    std::vector<test::MainMessage> expected;
    if (c.verdict == kEarlier) {
      expected = {{WM_USER_BTN_CTRL, BTN_ENABLE, IDS_SW_LOWER_BY_DATE, false}};
    }
    // The question is sent, not posted, because the policy needs the user's answer as the return
    // value. A later build leaves the expected list empty.
    if (c.verdict == kSame) expected = {{WM_USER_QUESTION, 0, IDS_SAME_VERSION_QUESTION, true}};
    EXPECT_EQ(host_.messages, expected);
  }
}

TEST_F(PolicyTest, SameMmiAndBuildTimeAsksTheUser) {
  v_.image_mmi = Mmi(1, 5);
  v_.target_mmi = Mmi(1, 5);
  host_.answer = IDYES;
  EXPECT_TRUE(Policy().check_mmi_version());
  ASSERT_EQ(host_.messages.size(), 1u);
  const test::MainMessage& question = host_.messages[0];
  EXPECT_EQ(question.msg, static_cast<UINT>(WM_USER_QUESTION));
  EXPECT_TRUE(question.sent);
  EXPECT_EQ(question.lparam, IDS_SAME_VERSION_QUESTION);
  EXPECT_TRUE(log_.Logged("MMI 버전과 컴파일 시간이 같음"));
  EXPECT_TRUE(log_.Logged("동일 버전, 사용자가 업그레이드 계속 요구"));

  // No refuses the image, unless downgrades are allowed; the refusal shows no string
  // of its own.
  host_.messages.clear();
  host_.answer = IDNO;
  // Runs the whole policy instead of the one check, since the downgrade option takes effect there,
  // after the MMI check has returned false.
  EXPECT_FALSE(Policy().Apply().has_value());
  EXPECT_TRUE(log_.Logged("동일 버전 사용자가 업그레이드 안하도록 요구"));
  EXPECT_TRUE(log_.Logged("@@check_mmi_version false"));
  EXPECT_TRUE(ButtonStrings().empty());
  host_.messages.clear();
  // The user's answer is still No; this option alone turns the refusal into a forced upgrade.
  options_.downgrade_enable = true;
  v_.image_mmi = Mmi(1, 5);
  v_.target_mmi = Mmi(1, 5);
  v_.image_stack = v_.target_stack = Stack(1, 2, 3);
  v_.image_bsp = v_.target_bsp = Bsp(2);
  EXPECT_TRUE(Policy().Apply().has_value());
  EXPECT_TRUE(log_.Logged("@@강제 업그레이드 합니다"));
}

// Each case expects a result and the last text logged. Forcing passes 1.0.0 over 2.0.0, and
// development mode passes a lower version. An ordinary pass ends with the handset's version line,
// so nothing may be logged after it.
TEST_F(PolicyTest, StackComparison) {
  struct Case {
    const char* name;
    stack_version_s image, handset;
    bool forced, development, result;
    std::string log;
  } cases[] = {
      {"forced", Stack(1, 0, 0), Stack(2, 0, 0), true, false, true, "Stack 강제 업그레이드\n"},
      {"lower", Stack(1, 2, 2), Stack(1, 2, 3), false, false, false,
       "S/W version is lower than Binary version. Downgrade is not allowed\n"},
      {"lower, development", Stack(1, 2, 2), Stack(1, 2, 3), false, true, true,
       "Development mode enable. force down-grade"},
      {"higher", Stack(1, 3, 0), Stack(1, 2, 9), false, false, true, "target stack ver [1][2][9]\n"},
      // The major number decides before the others.
      {"lower major, higher minor and patch", Stack(1, 9, 9), Stack(2, 0, 0), false, false, false,
       "S/W version is lower than Binary version. Downgrade is not allowed\n"},
      {"higher major, lower minor and patch", Stack(2, 0, 0), Stack(1, 9, 9), false, false, true,
       "target stack ver [1][9][9]\n"},
      {"both unknown", {}, {}, false, false, false,
       "Marlune QV stack version and Binary stack version is unknown. Can't Upgrade\n"},
      {"image unknown", {}, Stack(1, 2, 3), false, false, false,
       "Binary stack version is unknown. Can't Upgrade. Check Binary image\n"},
      {"handset unknown", Stack(1, 2, 3), {}, false, false, false,
       "Marlune QV stack version is unknown. Can't Upgrade. contact KELD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v_.image_stack = c.image;
    v_.target_stack = c.handset;
    options_.forced_stack = c.forced;
    options_.development_mode = c.development;
    const std::size_t before = log_.Size();
    EXPECT_EQ(Policy().check_stack_version(), c.result);
    EXPECT_EQ(log_.Texts(before).back(), c.log);
  }
  EXPECT_TRUE(host_.messages.empty());  // the stack check posts nothing
}

// Months count from 0 here, so index 3 with day 31 is one day past 30 April and equals index 4,
// day 1. Hour 24 likewise becomes hour 0 of the next day, and the difference of two results is in
// seconds.
TEST(BuildTime, OutOfRangeFieldsCarryIntoTheNextUnit) {
  // Month index 3 counts three months after January: April, which has 30 days.
  EXPECT_EQ(PointInTime(2024, 3, 31, 0, 0, 0), PointInTime(2024, 4, 1, 0, 0, 0));
  EXPECT_EQ(PointInTime(2024, 0, 15, 24, 0, 0), PointInTime(2024, 0, 16, 0, 0, 0));
  EXPECT_EQ(PointInTime(2024, 1, 1, 0, 0, 1) - PointInTime(2024, 1, 1, 0, 0, 0), 1);
}

}  // namespace
}  // namespace qv
