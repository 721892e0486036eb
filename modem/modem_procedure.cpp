#include "modem/modem_procedure.h"

#include <system_error>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/str_printf.h"
#include "res/string_table.h"

namespace qv {
namespace {

constexpr std::string_view kIdentity = "Marlune QV New LCD";

bool FindAt(const std::uint8_t* buffer, std::size_t size, std::string_view what, std::size_t last) {
  for (std::size_t p = 0; p <= last && p + what.size() <= size; ++p) {
    if (std::memcmp(buffer + p, what.data(), what.size()) == 0) return true;
  }
  return false;
}

}  // namespace

ModemProcedure::ModemProcedure(ModemLink& link, ModemHost& host, Clock& clock)
    : link_(link), host_(host), clock_(clock), flash_(link, host, clock, s_) {}

ModemProcedure::~ModemProcedure() { Join(); }

int ModemProcedure::End(EndResult result, int string, std::string words) {
  if (words.empty() && string != 0) words = LoadString(string);
  ending_ = SessionEnding{result, string, std::move(words), {}};
  return result == EndResult::kUpgraded ? 0 : 1;
}

void ModemProcedure::Say(int string, BoxIcon icon) {
  host_.Message(std::string(LoadString(string)), "", icon);
}

std::size_t ModemProcedure::ReadPieces(std::uint8_t* buffer, std::size_t room) {
  std::size_t got = 0;
  while (got < room) {
    const std::size_t n = link_.modem_read_available(buffer + got, std::min<std::size_t>(30, room - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

void ModemProcedure::modem_open(const std::string& file_path) {
  if (!host_.automatic_mode()) host_.EnableStart(true);
  const auto prepared = host_.PrepareModemImage(file_path);
  if (!prepared || prepared->empty()) return;

  s_.modem_file_path = *prepared;
  host_.SetStatusText("Ready to Start");
  host_.SetProgress(0);
  s_.modem_file_accepted = false;

  std::ifstream in(s_.modem_file_path, std::ios::binary);
  if (!in) {
    Say(57351);
    return;
  }
  const std::vector<std::uint8_t> file(std::istreambuf_iterator<char>(in), {});
  s_.modem_file_length = static_cast<std::uint32_t>(file.size());
  if (file.size() < 28 + kIdentity.size() ||
      std::memcmp(file.data() + 28, kIdentity.data(), kIdentity.size()) != 0) {
    host_.Message("Binary file open Fail...!!!", "", BoxIcon::kNone);
    return;
  }
  flash_.SetPhase(0);
  flash_.show_modem_progress(0, 0);
  s_.modem_file_accepted = true;
  s_.modem_last_sector = sector_index(s_.modem_file_length);

  auto at = [&](std::size_t i) -> std::uint8_t { return i < file.size() ? file[i] : 0; };
  for (std::size_t i = 0; i < 11; ++i) s_.image_boot_stamp[i] = i < 10 ? at(32768 + i) : at(32778);

  std::size_t block = std::string::npos;
  for (std::size_t p = 0; p + 12 <= file.size(); ++p) {
    if (std::memcmp(file.data() + p, " QV_", 4) == 0) {
      block = p + 1;
      break;
    }
  }
  if (block == std::string::npos) {
    // No version block: an image ending its type mark with 'H' or 'T' ten bytes before
    // its end is taken as it is; any other is not for this handset.
    const std::uint8_t mark = file.size() >= 10 ? file[file.size() - 10] : 0;
    if (mark == 'H' || mark == 'T') {
      s_.modem_image_incompatible = false;
      host_.SetStatusText("Ready to Start");
      if (!host_.automatic_mode()) host_.EnableStart(true);
    } else {
      s_.modem_image_incompatible = true;
    }
    return;
  }
  s_.modem_image_incompatible = false;
  for (std::size_t i = 0; i < 13; ++i) version[i] = at(block + i);
  for (std::size_t i = 0; i < 11; ++i) second[i] = at(block + 15 + i);
  for (std::size_t i = 0; i < 8; ++i) third[i] = at(block + 27 + i);
  for (std::size_t i = 0; i < 10; ++i) s_.nv_reference[i] = at(block + 39 + i);
  if (!host_.automatic_mode()) host_.EnableStart(true);
  host_.SetStatusText("Upgrade Ready...");
  host_.SetStatusText("Ready to Start       ");

  // Ask the handset for its software.
  std::uint8_t reply[64] = {};
  std::uint8_t r[64] = {};
  link_.find_modem_port();
  link_.modem_write("AT+CEXT=1\n");
  link_.modem_read_reply(reply);
  link_.modem_wait(300);
  link_.modem_write("AT+SYSVer\r");
  link_.modem_read_reply(r);
  link_.close_modem_port();
  // The program is ending, or the procedure was stopped: the answer, if any, is no
  // longer wanted.
  if (link_.port_unusable() || link_.stopping()) return;
  CompareWithHandset(r);
}

void ModemProcedure::CompareWithHandset(const std::uint8_t* r) {
  std::size_t i = 13;
  for (std::size_t p = 0; p <= 12; ++p) {
    if (std::memcmp(r + p, "QV_", 3) == 0) {
      i = p;
      break;
    }
  }
  const std::uint8_t* h_version = r + i;
  const std::uint8_t* h_second = r + i + 14;
  const std::uint8_t* h_third = r + i + 26;
  std::memcpy(s_.handset_boot_stamp.data(), r + 45, 10);
  s_.handset_boot_stamp[10] = 0;
  if (s_.handset_boot_stamp != s_.image_boot_stamp) {
    s_.boot_stamp_differs = true;
    s_.boot_erase = true;
  }

  if (std::memcmp(h_version, version.data(), 13) == 0) {
    if (std::memcmp(h_second, second.data(), 11) == 0 && std::memcmp(h_third, third.data(), 8) == 0) {
      Say(57353, BoxIcon::kWarning);
    }
    return;
  }
  if (h_version[11] == version[11] && h_version[12] == version[12]) {
    for (const std::size_t c : {3u, 5u, 6u}) {
      if (h_version[c] == version[c]) continue;
      if (h_version[c] > version[c]) {
        Say(57354, BoxIcon::kWarning);
        host_.EnableStart(false);
      } else if (c == 5) {
        host_.SetProgressText("Ready to Start...");
      }
      return;
    }
    return;
  }
  if (h_version[11] == 'A' && h_version[12] == 'T') {
    host_.EnableStart(false);
    Say(57355, BoxIcon::kWarning);
  }
}

void ModemProcedure::modem_start(const std::string& file_path) {
  if (!s_.modem_file_accepted || file_path.empty()) {
    host_.Message(std::string(LoadString(57359)), std::string(LoadString(177)), BoxIcon::kWarning);
    End(EndResult::kRefused, 57359);
    return;
  }
  host_.SetStatusText("Ready to Start");
  host_.SetProgressRange(0, 100);
  host_.SetProgress(0);
  host_.MarkStarted();
  host_.EnableControls(false);
  std::uint8_t reply[64];
  link_.find_modem_port();
  link_.modem_write("AT+CEXT=1\n");
  link_.modem_read_reply(reply);
  link_.close_modem_port();
  if (link_.port_unusable()) {  // the program is ending
    End(EndResult::kFailed, 0, "Please check your connection.");
    return;
  }
  if (link_.stopping() || !host_.AskOkCancel(std::string(LoadString(57360))) ||
      link_.stopping()) {
    host_.EnableControls(true);
    if (link_.stopping()) {
      End(EndResult::kInterrupted, 0, kInterruptedText);
    } else {
      End(EndResult::kDeclined, 0, "Declined: the upgrade was not started.");
    }
    return;
  }
  if (s_.modem_image_incompatible) {
    Say(57361);
    host_.EnableControls(true);
    End(EndResult::kRefused, 57361);
    return;
  }
  host_.SetStatusText("Erasing current version...    (1/2)");
  Join();
  running_ = true;
  try {
    thread_ = std::thread([this] {
      result_ = modem_upgrade_thread();
      flash_.ReleaseImage();
      running_ = false;
      host_.ModemThreadEnded();
    });
  } catch (const std::system_error& e) {
    // Nothing was sent yet: the user gets the controls back and is told why.
    running_ = false;
    result_ = 1;
    const std::string words =
        StrPrintf("The upgrade could not be started: the system has no room for another "
                  "thread (error %d). Close other programs and try again.",
                  e.code().value());
    host_.Message(words, "", BoxIcon::kError);
    End(EndResult::kFailed, 0, words);
    host_.EnableStartOpen(true);
  }
}

int ModemProcedure::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

int ModemProcedure::modem_upgrade_thread() {
  // Each way out sets the procedure's end: `result`, with the string shown or the words.
  auto fail = [&](EndResult result = EndResult::kFailed, int string = 0, std::string words = {}) {
    host_.EnableStartOpen(true);
    if (words.empty() && string == 0) words = LoadString(199);
    return End(result, string, std::move(words));
  };
  // A port that refused its settings ends the program; the steps stop at once.
  auto ending = [&] { return link_.port_unusable(); };
  // Once erasing has begun the handset holds no firmware of its own until the write
  // and the end of transfer are through: every failure from then on leaves it waiting
  // in its download mode, and the user has to know.
  bool erasing_begun = false;
  // Whether the handset runs its download mode now: a stop then leaves it waiting
  // there, which the user has to know; the next upgrade finds it so and completes it.
  bool download_mode = false;
  auto stopped = [&] {
    const bool waits = download_mode || erasing_begun;
    if (waits) host_.Message(kStoppedInDownloadMode, "", BoxIcon::kNone);
    return fail(EndResult::kInterrupted, 0,
                waits ? std::string(kInterruptedText) + " " + kStoppedInDownloadMode
                      : std::string(kInterruptedText));
  };
  auto failed = [&] {
    if (link_.stopping()) return stopped();
    if (ending()) return fail(EndResult::kFailed, 0, "Please check your connection.");
    if (erasing_begun) {
      host_.Message(kStoppedInDownloadMode, "", BoxIcon::kNone);
      return fail(EndResult::kFailed, 0, kStoppedInDownloadMode);
    }
    return fail();
  };

  link_.modem_in_procedure = true;
  if (detect_at_mode() && !ending() && !link_.stopping()) {
    if (flash_.probe_download_mode()) {
      if (link_.stopping()) return stopped();
      Say(57363);
      return fail(EndResult::kFailed, 57363);
    }
    download_mode = true;  // it answered "DW_VER"
  }
  if (link_.stopping()) return stopped();
  link_.modem_in_procedure = false;
  if (s_.at_mode) {
    check_nv_version();
    link_.modem_wait(3000);
    link_.find_modem_port();
    link_.modem_wait(3000);
    // Refused once a stop was requested; a write that timed out may still have
    // reached the handset.
    download_mode = link_.modem_write("AT+MMI=\"USB_DOWNLOAD\"\r") || !link_.stopping();
    link_.modem_wait(4000);
    link_.close_modem_port();
  }
  if (ending()) return fail(EndResult::kFailed, 0, "Please check your connection.");
  link_.modem_wait(12000);  // the handset restarts into its download mode
  if (link_.stopping()) return stopped();
  // The image is read once, before anything is erased; its bytes serve to the end.
  if (!flash_.TakeImage()) {
    // Nothing was erased; the handset may wait in its download mode all the same.
    if (download_mode) host_.Message(kStoppedInDownloadMode, "", BoxIcon::kNone);
    return fail(EndResult::kRefused, 57351);
  }
  if (flash_.compare_boot_area() != 0 || ending()) return failed();
  erasing_begun = true;
  if (flash_.erase_flash() != 0) return failed();
  link_.modem_wait(3000);
  if (link_.stopping()) return stopped();
  if (flash_.write_flash() != 0) return failed();
  download_mode = false;  // the end of transfer restarts the handset's own software
  link_.modem_in_procedure = true;
  if (s_.at_mode && s_.nv_mismatch) {
    link_.modem_wait(3000);
    link_.find_modem_port();
    link_.modem_wait(3000);
    for (int i = 0; i < 20 && !link_.stopping(); ++i) {
      link_.modem_write("AT+MMI=\"USB_DIR_ERASE\"\r");
      std::uint8_t reply[64] = {};
      const std::size_t got = link_.modem_read_reply(reply);
      if (FindAt(reply, got, "EK", 24)) break;
      link_.close_modem_port();
      link_.modem_wait(500);
      link_.find_modem_port();
      link_.modem_wait(500);
    }
    link_.modem_write("AT+SYSReset\r\n");
    link_.modem_wait(1000);
    link_.close_modem_port();
  }
  if (link_.stopping()) return stopped();
  host_.SetProgressColour(0x326AC5);
  link_.modem_in_procedure = true;
  host_.SetStatusText("Upgrade completed");
  s_.at_mode = false;
  s_.nv_mismatch = false;
  host_.EnableStartOpen(true);
  End(EndResult::kUpgraded, 0, "Upgrade completed");
  if (host_.EndDialog() == 2) {
    host_.RequestClose();
  } else {
    host_.set_automatic_mode(true);
  }
  return 0;
}

bool ModemProcedure::detect_at_mode() {
  s_.at_mode = false;
  link_.find_modem_port();
  std::vector<std::uint8_t> reply(2048);
  for (int attempt = 0; attempt < 5 && !link_.stopping(); ++attempt) {
    if (!link_.modem_write("AT+MMI=\"AT\"\r")) link_.modem_wait(500);
    link_.modem_wait(300);
    const std::size_t got = ReadPieces(reply.data(), reply.size());
    if (FindAt(reply.data(), got, "EK", 24)) {
      s_.at_mode = true;
      break;
    }
  }
  link_.close_modem_port();
  return !s_.at_mode;
}

void ModemProcedure::check_nv_version() {
  link_.find_modem_port();
  // Large enough for the search at positions 0 to 24 with its ten compared bytes.
  std::uint8_t reply[64];
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found && !link_.stopping(); ++attempt) {
    link_.modem_write("AT+MMI=\"NV_VER_CHECK\"\r");
    link_.modem_wait(300);
    std::memset(reply, 0, sizeof reply);
    ReadPieces(reply, sizeof reply);
    for (std::size_t p = 0; p <= 24 && !found; ++p) {
      found = reply[p] == 'N' && std::memcmp(reply + p, s_.nv_reference.data(), 10) == 0;
    }
  }
  s_.nv_mismatch = !found;
  link_.close_modem_port();
}

}  // namespace qv
