#include "image/version_policy.h"

#include <ctime>

#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {
namespace {

// -1, 0 or 1 as a is below, equal to or above b, field by field.
int Compare(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> fields) {
  for (const auto& [a, b] : fields) {
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// A string of the table as words on one line.
std::string OneLine(int string) {
  std::string text(LoadString(string));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::int64_t PointInTime(std::int32_t year, int month_index, int day, int hour, int minute,
                       int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month_index;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

void VersionPolicy::Choose(const SendArea& area, const char* line) {
  area_ = area;
  log_.WriteLog(StrPrintf(line, area_.segment_count), LOG_NOTE, kRed);
}

bool VersionPolicy::check_mmi_version() {
  const mmi_version_s& i = v_.image_mmi;
  const mmi_version_s& h = v_.target_mmi;
  if (!i.valid) {
    refusal_ = "The image's MMI version could not be read: check the image.";
    return false;
  }
  if (!h.valid) {
    refusal_ = "The handset's MMI version could not be read.";
    return false;
  }
  if (i.operator_ != h.operator_) {
    refusal_ = "The image is for another operator's handsets than this one.";
    return false;
  }

  log_.WriteLog(StrPrintf("binary mmi ver [%d][%d]\n", i.major, i.minor), LOG_NOTE, kRed);
  log_.WriteLog(StrPrintf("target mmi ver [%d][%d]\n", h.major, h.minor), LOG_NOTE, kRed);
  const int order = Compare({{i.major, h.major}, {i.minor, h.minor}});
  if (order > 0) return true;
  if (order < 0) {
    if (options_.development_mode) {
      log_.WriteLog("Development mode enable. force down-grade", LOG_NOTE, kRed);
      return true;
    }
    host_.PostToMain(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_SW_LOWER);
    shown_ = IDS_SW_LOWER;
    refusal_ = OneLine(IDS_SW_LOWER);
    log_.WriteLog("MMI version is lower than Binary version. Downgrade is not allowed\n", LOG_NOTE,
                  kBlack);
    return false;
  }

  const std::int64_t ti = PointInTime(i.year, i.month, i.day, i.hour, i.minute, i.second);
  const std::int64_t th = PointInTime(h.year, h.month, h.day, h.hour, h.minute, h.second);
  log_.WriteLog(StrPrintf("binary mmi time [%d][%d][%d][%d][%d][%d][%d]\n", i.year, i.month, i.day,
                          i.hour, i.minute, i.second, static_cast<std::int32_t>(ti)),
                LOG_NOTE, kRed);
  log_.WriteLog(StrPrintf("target mmi time [%d][%d][%d][%d][%d][%d][%d]\n", h.year, h.month, h.day,
                          h.hour, h.minute, h.second, static_cast<std::int32_t>(th)),
                LOG_NOTE, kRed);
  if (ti == th) {
    log_.WriteLog("MMI 버전과 컴파일 시간이 같음", LOG_NOTE, kRed);
    asked_ = true;
    if (host_.SendToMain(WM_USER_QUESTION, 0, IDS_SAME_VERSION_QUESTION) == IDYES) {
      log_.WriteLog("동일 버전, 사용자가 업그레이드 계속 요구", LOG_NOTE, kRed);
      return true;
    }
    log_.WriteLog("동일 버전 사용자가 업그레이드 안하도록 요구", LOG_NOTE, kRed);
    refusal_ = kDeclinedSameVersion;
    declined_ = true;
    return false;
  }
  if (ti > th) {
    log_.WriteLog("MMI 버전 같지만, 컴파일 시간이 유효", LOG_NOTE, kRed);
    return true;
  }
  host_.PostToMain(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_SW_LOWER_BY_DATE);
  shown_ = IDS_SW_LOWER_BY_DATE;
  refusal_ = OneLine(IDS_SW_LOWER_BY_DATE);
  log_.WriteLog("MMI 버전 같지만, 컴파일 시간이 무효", LOG_NOTE, kRed);
  return false;
}

bool VersionPolicy::check_stack_version() {
  const PolicyOptions& f = options_;
  const stack_version_s& i = v_.image_stack;
  const stack_version_s& h = v_.target_stack;
  if (f.forced_stack) {
    log_.WriteLog("Stack 강제 업그레이드\n", LOG_NOTE, kRed);
    return true;
  }
  if (h.emergency) {
    log_.WriteLog("Marlune QV EMERGENCY boot mode\n", LOG_NOTE, kBlack);
    return true;
  }
  if (i.valid && h.valid) {
    log_.WriteLog(StrPrintf("binary stack ver [%d][%d][%d]\n", i.major, i.minor, i.patch), LOG_NOTE,
                  kRed);
    log_.WriteLog(StrPrintf("target stack ver [%d][%d][%d]\n", h.major, h.minor, h.patch), LOG_NOTE,
                  kRed);
    if (Compare({{i.major, h.major}, {i.minor, h.minor}, {i.patch, h.patch}}) >= 0) return true;
    if (f.development_mode) {
      log_.WriteLog("Development mode enable. force down-grade", LOG_NOTE, kRed);
      return true;
    }
    log_.WriteLog("S/W version is lower than Binary version. Downgrade is not allowed\n", LOG_NOTE,
                  kBlack);
    refusal_ = "The image's stack version is older than the handset's.";
    return false;
  }
  if (!i.valid && !h.valid) {
    log_.WriteLog("Marlune QV stack version and Binary stack version is unknown. Can't Upgrade\n",
                  LOG_NOTE, kBlack);
    refusal_ = "Neither the handset's nor the image's stack version could be read.";
  } else if (!i.valid) {
    log_.WriteLog("Binary stack version is unknown. Can't Upgrade. Check Binary image\n", LOG_NOTE,
                  kBlack);
    refusal_ = "The image's stack version could not be read: check the image.";
  } else {
    log_.WriteLog("Marlune QV stack version is unknown. Can't Upgrade. contact KELD\n", LOG_NOTE,
                  kBlack);
    refusal_ = "The handset's stack version could not be read.";
  }
  return false;
}

bool VersionPolicy::check_bsp_version() {
  const bsp_version_s& i = v_.image_bsp;
  const bsp_version_s& h = v_.target_bsp;
  // In development mode the boxes come without giving the buttons back.
  const WPARAM enable = options_.development_mode ? 0 : BTN_ENABLE;
  auto refuse = [&](int string, const std::string& line, Colour colour) {
    host_.PostToMain(WM_USER_BTN_CTRL, enable, string);
    shown_ = string;
    refusal_ = OneLine(string);
    log_.WriteLog(line, LOG_NOTE, colour);
    return false;
  };

  if (i.valid && h.valid) {
    if (i.kind != h.kind) {
      return refuse(IDS_MISMATCH_56, "Marlune_QV Base Miss match, check BINARY\n", kBlack);
    }
    if (i.generation != h.generation) {
      return refuse(IDS_MISMATCH_57, "Marlune_QV standard information Miss match, check BINARY\n",
                    kBlack);
    }
    if (i.boot_type != h.boot_type) {
      return refuse(IDS_MISMATCH_58, "Marlune_QV type Miss match, check BINARY\n", kBlack);
    }
    for (int k = 0; k < 7; ++k) {
      if (i.hw[static_cast<std::size_t>(k)] != h.hw[static_cast<std::size_t>(k)]) {
        return refuse(IDS_HW_UPGRADE_71,
                      StrPrintf("Marlune_QV H/W[%d] is miss-match. H/W upgrade is required \n", k),
                      kRed);
      }
    }
    if (i.major == h.major) {
      Choose(StackOnlyArea(image_length_), "Stack 영역만 전송합니다 [%d]\n");
      return true;
    }
    log_.WriteLog(StrPrintf("Binary[BootVer]=%d\tTarget[BootVer]=%d\n", i.major, h.major), LOG_NOTE,
                  kRed);
    if (i.major < h.major) {
      return refuse(IDS_SW_LOWER_60,
                    "Marlune_QV Bootloader version is higher than BINARY version. Downgrade is "
                    "not allowed\n",
                    kBlack);
    }
    Choose(WholeImageArea(image_length_), "Bootloader 영역까지 전부 전송합니다 [%d]\n");
    return true;
  }
  if (!i.valid && !h.valid) {
    return refuse(IDS_MISMATCH_62,
                  "Marlune_QV Bootloader version and Binary Bootloader version is unknown. Can't "
                  "Upgrade\n",
                  kBlack);
  }
  if (!i.valid) {
    return refuse(IDS_MISMATCH_63,
                  "Binary Bootloader version is unknown. Can't Upgrade. Check Binary image\n",
                  kBlack);
  }
  return refuse(IDS_MISMATCH_64,
                "Marlune_QV Bootloader version is unknown. Can't Upgrade. Reboot and reconnect "
                "Marlune QV and try again\n",
                kBlack);
}

std::optional<SendArea> VersionPolicy::Apply() {
  const PolicyOptions& f = options_;
  if (!v_.target_stack.emergency && !check_mmi_version()) {
    if (!f.downgrade_enable) {
      log_.WriteLog("@@check_mmi_version false\n", LOG_NOTE, kRed);
      return std::nullopt;
    }
    log_.WriteLog("@@강제 업그레이드 합니다\n", LOG_NOTE, kRed);
    refusal_.clear();  // overridden: only a warning
  }
  if (!check_stack_version()) return std::nullopt;
  const bool bsp_ok = check_bsp_version();
  if (f.forced_bootloader) {
    log_.WriteLog("Bootloader 강제 업그레이드\n", LOG_NOTE, kRed);
    refusal_.clear();
    Choose(WholeImageArea(image_length_), "Bootloader 영역까지 전부 전송합니다 [%d]\n");
    return area_;
  }
  if (!bsp_ok) {
    log_.WriteLog("@@check_bsp_version false\n", LOG_NOTE, kRed);
    return std::nullopt;
  }
  return area_;
}

PolicyDecision DecideVersionPolicy(const VersionRecords& records, const PolicyOptions& options,
                                   std::uint64_t image_length, PolicyHost& host,
                                   const LogWriter& log) {
  VersionPolicy policy(records, options, image_length, host, log);
  PolicyDecision d;
  d.area = policy.Apply();
  d.string = policy.shown();
  d.asked = policy.asked();
  if (d.area) {
    d.kind = PolicyDecision::Kind::kSend;
  } else if (policy.declined()) {
    d.kind = PolicyDecision::Kind::kDeclined;
    d.words = kDeclinedSameVersion;
  } else {
    d.kind = PolicyDecision::Kind::kRefused;
    d.words = policy.refusal();
  }
  return d;
}

std::optional<SendArea> ApplyVersionPolicy(const VersionRecords& records,
                                           const PolicyOptions& options, std::uint64_t image_length,
                                           PolicyHost& host, const LogWriter& log) {
  return DecideVersionPolicy(records, options, image_length, host, log).area;
}

}  // namespace qv
