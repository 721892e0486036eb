/*
 * Judges a loaded image by the version texts found in it. parse_image fills the buffer first when
 * it comes from a plain file, then ParseLoaded collects the texts, parses them into the shared
 * records and refuses the image at the first check that fails. Each refusal goes through Refuse,
 * which tells the main window and, where one is set, the failure observer. An archive entry's BSP
 * version can be checked on its own, into a separate record.
 */
#include "image/image_parser.h"

#include <cstring>
#include <string>

#include "image/image_scan.h"
#include "image/version_parsers.h"
#include "platform/messages.h"
#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {

void ImageParser::Refuse(int string) {
  host_.PostToMain(WM_USER_BTN_CTRL, BTN_ENABLE, string);
  if (failure_ != nullptr) failure_->Shown(string);
}

bool ImageParser::ReadPlainFile(image_buffer_s& image) {
  if (ReadPlainBytes(image)) return true;
  // The file changed or could not be read: never go on with a partly filled image.
  log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n", LOG_NOTE, kRed);
  Refuse(IDS_FILE_OPEN_FAIL);
  return false;
}

// `parsed` must come from this same window, as its time decides whether the second string is
// added. A date, a zero byte and "12:34:56", parsed as 12, 34 and 56, give the date, a space and
// "12:34:56"; any other second string is left out.
std::string MmiTextAsRead(std::string_view window, const mmi_version_s& parsed) {
  const std::string_view date = CText(window);
  std::string text(date);
  // Builds store the build date and its time as two C strings, one after the other;
  // the comparison read the time after the date's zero byte, so it belongs to the
  // text as read.
  if (!parsed.date_valid || date.size() >= window.size()) return text;
  const std::string_view time = CText(window.substr(date.size() + 1));
  if (!time.starts_with(StrPrintf("%02d:%02d:%02d", parsed.hour, parsed.minute, parsed.second))) {
    return text;
  }
  return text + " " + std::string(time);
}

bool ImageParser::parse_image(image_buffer_s& image) {
  if (!image.from_archive && !ReadPlainFile(image)) return false;
  return ParseLoaded(image);
}

bool ImageParser::ParseLoaded(image_buffer_s& image) {
  VersionRecords& v = records_;

  std::string bsp, stack, mmi;
  // The strings keep the whole text, beyond its first zero byte too, because MmiTextAsRead looks
  // there for the time; only the log lines are cut. A kind that is not found leaves its string
  // empty.
  ScanImageTexts(image.bytes(), [&](ImageText kind, std::string_view text) {
    switch (kind) {
      case ImageText::kBsp:
        bsp = text;
        log_.WriteLog(StrPrintf("@@Binary BSP ver : %s\n", Latin1ToUtf8(CText(bsp)).c_str()),
                      LOG_NOTE, kRed);
        break;
      case ImageText::kStack:
        stack = text;
        log_.WriteLog(StrPrintf("@@Binary MMI ver : %s\n", Latin1ToUtf8(CText(stack)).c_str()),
                      LOG_NOTE, kRed);
        break;
      case ImageText::kMmi:
        mmi = text;
        log_.WriteLog(StrPrintf("@@Binary ver : %s\n", Latin1ToUtf8(CText(mmi)).c_str()), LOG_NOTE,
                      kRed);
        break;
    }
  });

  const LogWriter& log = log_;
  const bool mmi_ok = parse_mmi_version(mmi, 0, v.image_mmi);
  // Set after the MMI parse, whose time fields it uses, and before the checks below, so a refused
  // image has its texts recorded as well. A failed MMI parse is only logged and does not refuse
  // the image.
  texts_ = {std::string(CText(bsp)), std::string(CText(stack)), MmiTextAsRead(mmi, v.image_mmi)};
  log_.WriteLog(
      StrPrintf("bianry MMI version check parse bsp ver : %s\n", mmi_ok ? "pass" : "fail"),
      LOG_NOTE, kBlack);
  const bool bsp_ok = parse_bsp_ver(bsp, v.image_bsp, log);
  log_.WriteLog(StrPrintf("bianry check parse bsp ver : %s\n", bsp_ok ? "pass" : "fail"), LOG_NOTE,
                kBlack);

  if (!v.image_bsp.valid) {
    log_.WriteLog("WM_USER_BTN_CTRL BTN_ENABLE IDS_WRONG_BSP_VER occur\n", LOG_NOTE, kRed);
    Refuse(IDS_WRONG_BSP_VER);
    return false;
  }

  // An empty stack text fails here too. Only this refusal clears the path; development mode goes
  // on with a substitute text instead.
  if (!stack.starts_with("QV_SOC")) {
    if (!host_.DevelopmentMode()) {
      image.path.clear();
      Refuse(IDS_NOT_QV_BINARY);
      // The text may be shorter than three bytes; places past its end are logged as 00.
      auto byte = [&stack](std::size_t i) {
        return i < stack.size() ? static_cast<unsigned char>(stack[i]) : 0u;
      };
      log_.WriteLog(StrPrintf("Wrong Image loaded, Delimiter[0]=[%02x],Delimiter[1]=[%02x],"
                              "Delimiter[2]=[%02x],",
                              byte(0), byte(1), byte(2)),
                    LOG_NOTE, kRed);
      return false;
    }
    // From here on the substitute is what gets parsed and shown in the box, while texts_ keeps
    // what was found.
    stack = "EMERENCY";
  }

  if (!parse_binary_stack_version(stack, v.image_stack, log)) {
    log_.WriteLog("failed to binary parsing - 1\n", LOG_NOTE, kRed);
    Refuse(IDS_BINARY_VERSION_UNKNOWN);
    return false;
  }

  if (host_.DevelopmentMode()) {
    host_.ShowMessageBox(
        StrPrintf(" <<< Binary Version Information >>>\n\n MMI Ver: %s\n\n Stack Ver : %s\n\n "
                  "Boot Ver : %s",
                  Latin1ToUtf8(CText(mmi)).c_str(), Latin1ToUtf8(CText(stack)).c_str(),
                  Latin1ToUtf8(CText(bsp)).c_str()),
        std::string(LoadString(177)), BoxIcon::kInformation);
  } else {
    log_.WriteLog("Marlune_QV Stack S/W Image loaded\n", LOG_NOTE, kBlack);
  }
  return true;
}

bool ImageParser::check_zipped_bsp_version(std::span<const std::uint8_t> entry) {
  constexpr std::size_t kLength = 64;
  std::string text(kLength, '\0');
  // An entry that ends at or before the offset leaves 64 zero bytes to parse; one that ends 10
  // bytes after it gives those 10 and 54 zeros. The test also keeps the subtraction from wrapping.
  if (entry.size() > kBspOffset) {
    const std::size_t n = std::min(kLength, entry.size() - kBspOffset);
    std::memcpy(text.data(), entry.data() + kBspOffset, n);
  }
  bsp_version_s& record = records_.zipped_bsp;
  const bool ok = parse_bsp_ver(text, record, log_);
  log_.WriteLog(StrPrintf("zipped bianry check parse bsp ver : %s\n", ok ? "pass" : "fail"),
                LOG_NOTE, kBlack);
  return ok;
}

}  // namespace qv
