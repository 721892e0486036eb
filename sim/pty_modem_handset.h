// The simulated modem handset on a pseudo-terminal, in real time. The upgrader finds it
// through a registry file that lists it as a "Marlune QV USB Modem"; when it switches
// into its download mode it restarts, and may come back under another name (the file
// is then rewritten), as a USB modem does when its old port is still held open.
//
// Every AT line and flash header it hears is appended to an events file as it comes,
// with the name of the port it came on, so a test can follow the conversation.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "sim/modem_handset_model.h"

namespace qv::sim {

struct PtyModemOptions {
  std::string link;           // the port's name: a symbolic link to the pseudo-terminal
  std::string registry_file;  // rewritten with the port the handset is on
  std::string restart_link;   // the name after the restart into download mode (empty: link)
  std::int64_t restart_ms = 500;
  std::string events_file;
  std::string description = "Marlune QV USB Modem";
};

class PtyModemHandset {
 public:
  PtyModemHandset(PtyModemOptions options, ModemHandsetConfig config);
  ~PtyModemHandset();

  // Creates the first pseudo-terminal and the registry file; false (with `error`) when
  // it cannot.
  bool Start(std::string* error);
  // Serves until a signal asks to stop.
  void Run();

 private:
  void SetHeld(bool held);
  bool OpenPty(const std::string& link, std::string* error);
  void ClosePty();
  void WriteRegistry(const std::string& port);
  void Record();
  static std::int64_t NowMs();

  PtyModemOptions options_;
  ModemHandsetModel model_;
  std::string current_link_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up between the upgrader's opens
  std::ofstream events_;
  std::size_t commands_seen_ = 0;
  std::size_t headers_seen_ = 0;
  bool held_ = false;  // the line is held (tcflow TCOOFF): the upgrader's writes wait
};

}  // namespace qv::sim
