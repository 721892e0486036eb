// The upgrade of a handset found on its USB modem port: OPEN identifies the image and
// the handset's software, START confirms and runs the steps on a thread of its own:
// AT or download mode, the NV check, the switch into download mode, erasing and
// writing the flash, the directory erase and reset, and the end dialog.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "modem/flash_transfer.h"
#include "modem/modem_host.h"
#include "modem/modem_link.h"
#include "platform/front_end.h"

namespace qv {

class ModemProcedure {
 public:
  ModemProcedure(ModemLink& link, ModemHost& host, Clock& clock);
  ~ModemProcedure();

  // OPEN with the file the user chose (or the one chosen before, in automatic mode).
  void modem_open(const std::string& file_path);
  // START; the steps run on their own thread (see Join).
  void modem_start(const std::string& file_path);
  int modem_upgrade_thread();
  bool detect_at_mode();
  void check_nv_version();

  // Waits for a running procedure; its result (0 success, 1 failure), -1 when none ran.
  int Join();
  // From any thread: the procedure sends nothing more and ends before its next step or
  // block; OPEN and START end early too. Final for this procedure.
  void RequestStop() { link_.RequestStop(); }
  bool running() const { return running_; }
  // How the last START ended, once it has (after Join): its one account for the front
  // ends, which infer nothing from the texts shown.
  const SessionEnding& ending() const { return ending_; }

  ModemImageState& state() { return s_; }
  FlashTransfer& flash() { return flash_; }

  // The image's version block, as OPEN found it.
  std::array<std::uint8_t, 13> version{};
  std::array<std::uint8_t, 11> second{};
  std::array<std::uint8_t, 8> third{};

 private:
  void Say(int string, BoxIcon icon = BoxIcon::kNone);
  // Reads the reply in pieces of at most 30 bytes until nothing more comes or `room`.
  std::size_t ReadPieces(std::uint8_t* buffer, std::size_t room);
  void CompareWithHandset(const std::uint8_t* reply);

  ModemLink& link_;
  ModemHost& host_;
  Clock& clock_;
  ModemImageState s_;
  FlashTransfer flash_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> result_{-1};
  SessionEnding ending_{EndResult::kFailed, 0, "", {}};
  // Sets the procedure's end (`words` empty: the string's text) and returns 1, 0 for
  // an upgrade.
  int End(EndResult result, int string, std::string words = {});
};

}  // namespace qv
