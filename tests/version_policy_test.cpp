#include "image/version_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "res/string_table.h"
#include "support/worker_fixture.h"

namespace qv {
namespace {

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

stack_version_s Stack(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  stack_version_s s;
  s.valid = true;
  s.major = major;
  s.minor = minor;
  s.patch = patch;
  return s;
}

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

class PolicyTest : public test::WorkerFixture {
 protected:
  PolicyTest() {
    image_buffer_s& img = worker_.image();
    img.length = img.send_length = 300000;
    update_segment_count(img);
    VersionRecords& v = worker_.versions();
    v.image_mmi = Mmi(1, 6);
    v.target_mmi = Mmi(1, 5);
    v.image_stack = Stack(1, 2, 3);
    v.target_stack = Stack(1, 2, 3);
    v.image_bsp = Bsp(2);
    v.target_bsp = Bsp(2);
  }
  VersionRecords& v() { return worker_.versions(); }
  // The session was ended: Disconnect sent WM_USER_BTN_CTRL with no string.
  bool Ended() const {
    const auto m = front_.messages(WM_USER_BTN_CTRL);
    return !m.empty() && m.back().sent && m.back().lparam == 0;
  }
};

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
    front_.Clear();
    VersionRecords& rec = v();
    rec = {};
    // A handset in emergency mode is given versions that would refuse the image: its
    // rows go on only because both checks are bypassed.
    rec.image_mmi = Mmi(1, r.mmi == kTrue ? 6 : 4);
    rec.target_mmi = Mmi(1, 5);
    rec.image_stack = Stack(1, 2, r.stack ? 3 : 2);
    rec.target_stack = Stack(1, 2, 3);
    rec.target_stack.emergency = r.mmi == kSkipped;
    rec.image_bsp = Bsp(2);
    rec.target_bsp = Bsp(2);
    if (!r.bsp) rec.target_bsp.kind = 'T';
    image_buffer_s& img = worker_.image();
    img.length = 300000;
    img.send_offset = 0;
    img.send_length = 300000;
    img.with_bootloader = 0;
    SessionFields& f = worker_.fields();
    f.downgrade_enable = r.downgrade;
    f.forced_bootloader = r.forced_bootloader;
    f.forced_stack = false;
    const std::size_t before = book_.Size();

    EXPECT_EQ(worker_.policy().Apply(), r.go);
    EXPECT_EQ(Ended(), !r.go);
    const auto logs = Logs(before);
    const bool stack_logged =
        std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
          return l.starts_with("binary stack ver") || l.starts_with("Marlune QV EMERGENCY");
        }) > 0;
    EXPECT_EQ(stack_logged, r.stack_checked);
    if (r.mmi == kSkipped) {
      EXPECT_NE(std::find(logs.begin(), logs.end(), "Marlune QV EMERGENCY boot mode\n"),
                logs.end());
      EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                              [](const std::string& l) {
                                return l.starts_with("binary mmi ver") ||
                                       l.starts_with("binary stack ver");
                              }),
                0);
    }
    if (r.go) {
      EXPECT_EQ(worker_.image().with_bootloader, r.with_bootloader);
      if (r.with_bootloader == 1) {
        EXPECT_EQ(worker_.image().send_offset, 0u);
        EXPECT_EQ(worker_.image().send_length, 300000u);
        EXPECT_EQ(worker_.image().segment_count, 5);
      } else {
        EXPECT_EQ(worker_.image().send_offset, 131072u);
        EXPECT_EQ(worker_.image().send_length, 300000u - 131072u);
        EXPECT_EQ(worker_.image().segment_count, 3);
      }
    }
  }
}

TEST_F(PolicyTest, BspRefusalsPostTheirStringsAndLogTheirReasons) {
  struct Case {
    const char* name;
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
      {"seventh hardware character", [](VersionRecords& r) { r.target_bsp.hw[6] = 'Z'; }, 171,
       "Marlune_QV H/W[6] is miss-match. H/W upgrade is required \n"},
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
  for (bool development : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (development ? ", development" : ""));
      front_.Clear();
      v().image_bsp = Bsp(2);
      v().target_bsp = Bsp(2);
      c.change(v());
      worker_.fields().development_mode = development;
      const std::size_t before = book_.Size();
      EXPECT_FALSE(worker_.policy().check_bsp_version());
      const auto posts = front_.messages(WM_USER_BTN_CTRL);
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].lparam, c.string);
      EXPECT_EQ(posts[0].wparam, development ? 0u : BTN_ENABLE);
      EXPECT_FALSE(posts[0].sent);
      EXPECT_EQ(Logs(before).back(), c.log);
    }
  }
}

TEST_F(PolicyTest, BspChoosesTheArea) {
  EXPECT_TRUE(worker_.policy().check_bsp_version());
  EXPECT_EQ(worker_.image().send_offset, 131072u);
  EXPECT_TRUE(Logged("Stack 영역만 전송합니다 [3]"));

  v().image_bsp.major = 3;
  EXPECT_TRUE(worker_.policy().check_bsp_version());
  EXPECT_EQ(worker_.image().send_offset, 0u);
  EXPECT_EQ(worker_.image().with_bootloader, 1);
  EXPECT_TRUE(Logged("Binary[BootVer]=3\tTarget[BootVer]=2"));
  EXPECT_TRUE(Logged("Bootloader 영역까지 전부 전송합니다 [5]"));

  // An image no longer than the bootloader area leaves nothing to send.
  v().image_bsp.major = 2;
  worker_.image().length = 131072;
  EXPECT_TRUE(worker_.policy().check_bsp_version());
  EXPECT_EQ(worker_.image().send_length, 0u);
  EXPECT_EQ(worker_.image().segment_count, 0);
}

TEST_F(PolicyTest, MmiComparison) {
  // Lower minor (5 < 10 as numbers): refused, or allowed in development mode.
  v().image_mmi = Mmi(1, 5);
  v().target_mmi = Mmi(1, 10);
  EXPECT_FALSE(worker_.policy().check_mmi_version());
  EXPECT_EQ(ButtonStrings(), (std::vector<LPARAM>{IDS_SW_LOWER}));
  EXPECT_TRUE(Logged("binary mmi ver [1][5]"));
  EXPECT_TRUE(Logged("target mmi ver [1][10]"));
  EXPECT_TRUE(Logged("MMI version is lower than Binary version. Downgrade is not allowed"));
  worker_.fields().development_mode = true;
  EXPECT_TRUE(worker_.policy().check_mmi_version());
  EXPECT_TRUE(Logged("Development mode enable. force down-grade"));

  // Same version, image built one second earlier: refused even in development mode.
  front_.Clear();
  v().image_mmi = Mmi(1, 5, 0);
  v().target_mmi = Mmi(1, 5, 1);
  EXPECT_FALSE(worker_.policy().check_mmi_version());
  EXPECT_EQ(ButtonStrings(), (std::vector<LPARAM>{IDS_SW_LOWER_BY_DATE}));
  EXPECT_TRUE(Logged("MMI 버전 같지만, 컴파일 시간이 무효"));
  v().image_mmi = Mmi(1, 5, 2);
  EXPECT_TRUE(worker_.policy().check_mmi_version());
  EXPECT_TRUE(Logged("MMI 버전 같지만, 컴파일 시간이 유효"));

  // Operators that differ, or an invalid record: false without a word.
  front_.Clear();
  const std::size_t before = book_.Size();
  v().target_mmi.operator_ = 0;
  EXPECT_FALSE(worker_.policy().check_mmi_version());
  v().target_mmi = Mmi(1, 5);
  v().target_mmi.valid = false;
  EXPECT_FALSE(worker_.policy().check_mmi_version());
  EXPECT_TRUE(Logs(before).empty());
  EXPECT_TRUE(front_.messages().empty());
}

TEST_F(PolicyTest, SameMmiAndBuildTimeAsksTheUser) {
  v().image_mmi = Mmi(1, 5);
  v().target_mmi = Mmi(1, 5);
  front_.AnswerSend(WM_USER_QUESTION, IDYES);
  EXPECT_TRUE(worker_.policy().check_mmi_version());
  const auto questions = front_.messages(WM_USER_QUESTION);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(questions[0].sent);
  EXPECT_EQ(questions[0].lparam, IDS_SAME_VERSION_QUESTION);
  EXPECT_TRUE(Logged("MMI 버전과 컴파일 시간이 같음"));
  EXPECT_TRUE(Logged("동일 버전, 사용자가 업그레이드 계속 요구"));

  // No ends the session, unless downgrades are allowed.
  front_.AnswerSend(WM_USER_QUESTION, IDNO);
  EXPECT_FALSE(worker_.policy().Apply());
  EXPECT_TRUE(Logged("동일 버전 사용자가 업그레이드 안하도록 요구"));
  EXPECT_TRUE(Logged("@@check_mmi_version false"));
  EXPECT_TRUE(Ended());
  front_.Clear();
  worker_.fields().downgrade_enable = true;
  v().image_mmi = Mmi(1, 5);
  v().target_mmi = Mmi(1, 5);
  v().image_stack = v().target_stack = Stack(1, 2, 3);
  v().image_bsp = v().target_bsp = Bsp(2);
  EXPECT_TRUE(worker_.policy().Apply());
  EXPECT_TRUE(Logged("@@강제 업그레이드 합니다"));
}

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
       "Development mode enable. force down-grade\n"},
      {"higher", Stack(1, 3, 0), Stack(1, 2, 9), false, false, true, "target stack ver [1][2][9]\n"},
      {"both unknown", {}, {}, false, false, false,
       "Marlune QV stack version and Binary stack version is unknown. Can't Upgrade\n"},
      {"image unknown", {}, Stack(1, 2, 3), false, false, false,
       "Binary stack version is unknown. Can't Upgrade. Check Binary image\n"},
      {"handset unknown", Stack(1, 2, 3), {}, false, false, false,
       "Marlune QV stack version is unknown. Can't Upgrade. contact KELD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v().image_stack = c.image;
    v().target_stack = c.handset;
    worker_.fields().forced_stack = c.forced;
    worker_.fields().development_mode = c.development;
    const std::size_t before = book_.Size();
    EXPECT_EQ(worker_.policy().check_stack_version(), c.result);
    EXPECT_EQ(Logs(before).back(), c.log);
  }
  EXPECT_TRUE(front_.messages().empty());  // the stack check posts nothing
}

TEST(BuildTime, OutOfRangeFieldsCarryIntoTheNextUnit) {
  // Month index 3 counts three months after January: April, which has 30 days.
  EXPECT_EQ(PointInTime(2024, 3, 31, 0, 0, 0), PointInTime(2024, 4, 1, 0, 0, 0));
  EXPECT_EQ(PointInTime(2024, 0, 15, 24, 0, 0), PointInTime(2024, 0, 16, 0, 0, 0));
  EXPECT_EQ(PointInTime(2024, 1, 1, 0, 0, 1) - PointInTime(2024, 1, 1, 0, 0, 0), 1);
}

}  // namespace
}  // namespace qv
