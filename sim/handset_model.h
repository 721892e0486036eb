// A simulated Marlune QV handset, as far as the upgrader can tell: its AT firmware
// (versions, the probe at the baud rates it is configured for, the download command
// followed by a USB reset), its boot loader ("AT+UPAPP", "AT+UPGRADE"), and the
// binary download protocol with a flash model and every frame check. Faults can be
// switched on to test how the upgrader copes.
//
// The model does not know its transport: a HandsetLink carries its bytes, its USB
// reset and DSR, and schedules its delayed actions (in-process on the test's virtual
// clock, or on a pseudo-terminal in real time).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::sim {

using Bytes = std::vector<std::uint8_t>;

class HandsetLink {
 public:
  virtual ~HandsetLink() = default;
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;  // to the upgrader
  virtual void UsbDetach() = 0;  // the device disappears (the port vanishes)
  virtual void UsbAttach() = 0;  // and comes back, behind the same name
  virtual void DropDsr() = 0;    // the cable is pulled
  virtual int HostBaud() const = 0;  // the rate the upgrader set; 0 when unknown
  virtual void After(std::int64_t ms, std::function<void()> action) = 0;
  virtual std::int64_t NowMs() const = 0;
  // The download command was heard: called before the handset's "OK" goes out and
  // again after it, so that a link can make the upgrader's machine busy at that moment.
  virtual void AtDownloadCommand(bool before_ok) { (void)before_ok; }
};

enum class CablePull { kNone, kAtSetup, kMidTransfer, kAtFinish };

struct Faults {
  bool silent = false;              // answers nothing at all
  bool error_to_probe = false;      // "ERROR" to the first probe of each open
  bool error_to_upgrade_once = false;  // "ERROR" to the first "AT+UPGRADE"
  bool no_upapp = false;            // the boot loader never says "+UPAPP"
  int seg_error_segment = -1;       // answer RC_SEG_ERROR when this segment arrives …
  int seg_error_count = 1;          // … this many times
  int seg_error_names = -1;         // the segment the error names (-1: the expected one)
  int bad_crc_segment = -1;         // corrupt the response header CRC for this segment …
  int bad_crc_count = 1;            // … this many times
  int drop_segment = -1;            // leave this segment unanswered …
  int drop_count = 1;               // … this many times
  bool wrong_mode_echo = false;     // the setup response echoes the other mode
  int corrupt_every = 0;            // corrupt a CRC byte of every n-th response (0: none)
  int truncate_segment = -1;        // the response to this segment stops mid-frame, once
  bool emergency = false;           // the firmware runs in emergency mode
  CablePull cable_pull = CablePull::kNone;  // in-process only
  int vanish_segment = -1;          // the USB device goes for good when this segment arrives
  int vanish_at_line = -1;          // … or when the n-th AT line (from 1) reaches it, heard
                                    // or not (a silent or deaf handset counts them too)
  int usb_resets = 1;               // resets after the download command (0: none; more: the
                                    // boot loader resets again at each "AT+UPAPP")
  bool first_reset_to_firmware = false;  // the first of them brings back the AT firmware, not
                                    // the boot loader (the device glitched; the command was lost)
};

struct HandsetConfig {
  std::string hwver = "S8MAAZ01234 V2.1.0";
  std::string stack = "QV_SAT_MRL_V1.2.3 Jan 15 2024 12:34:56";
  std::string mmi = "1.4_XX_MRL_Jan 15 2024 12:34:56";
  std::vector<int> bauds = {115200, 460800};  // rates the AT firmware answers at
  std::vector<int> boot_loader_bauds;         // rates the boot loader and the binary
                                              // protocol hear (empty: any)
  std::int64_t reset_ms = 300;      // how long the USB device is gone at a reset (0: it is
                                    // back before anybody can notice the gap)
  std::int64_t restart_after_ok_ms = 50;  // the handset's own time from its "OK" to the download
                                    // command to its restart (0: at once, with the "OK")
  std::int64_t flash_ms = 0;        // time to write one segment into flash
  std::int64_t finish_ms = 0;       // time the finish takes before it is answered
  int line_baud = 0;                // pace the line at this rate (0: no pacing)
  // After a finish the handset restarts (its USB device gone for reset_ms) into the
  // firmware it received: its version replies become that image's texts (the hardware
  // reply only when the boot loader's area came too). Off: it keeps its old replies, as a
  // handset whose new firmware did not take.
  bool runs_received_image = false;
  Faults faults;
  Bytes image;                      // the image the upgrader should send (for the report)
  // Replies to use instead of the usual ones, by command line (without its "\r"); the
  // command's other effects (the reset after the download command) stay.
  std::map<std::string, std::string> replies;
};

// One AT line the handset heard: when, at which rate, and what.
struct Command {
  std::int64_t at_ms = 0;
  int baud = 0;  // the rate the upgrader had set (0 when the link cannot tell)
  std::string line;
  bool operator==(const Command&) const = default;
};

struct Report {
  std::map<char, int> frames;       // requests received, by command
  int segments_written = 0;
  bool setup_seen = false;
  int mode = -1;
  std::uint64_t area_size = 0;
  bool finished = false;            // the finish was answered with RC_OK
  bool flash_matches = false;
  int finishes = 0;                 // upgrades finished, one after another
  int matching_finishes = 0;        // of them, those that left the flash matching
  std::int64_t first_difference = -1;
  std::int64_t start_ms = -1;       // "+START" sent
  std::int64_t finish_ms = -1;      // finish response sent
  std::uint64_t line_bytes = 0;     // frame bytes both ways after "+START"
  std::int64_t flash_time_ms = 0;   // flash time spent
  std::vector<Command> commands;    // AT lines heard; bytes at a rate not listened at are not
};

class HandsetModel {
 public:
  HandsetModel(HandsetConfig config, HandsetLink& link);

  // Bytes from the upgrader.
  void FromHost(std::span<const std::uint8_t> bytes);
  // The port was opened again (after a reset): the line starts afresh.
  void OnReopened();

  const Report& report() const { return report_; }
  std::string ReportJson() const;
  const Bytes& flash() const { return flash_; }
  bool in_boot_loader() const { return state_ != State::kFirmware; }

 private:
  enum class State { kFirmware, kBootLoader, kBinary };

  void OnLine(const std::string& line);
  void Reply(const std::string& text);
  void StartUsbReset();
  void OnFrame(const Bytes& frame);
  // A response frame; `work_ms` is the handset's work before it (flashing a segment).
  void Respond(std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg, const Bytes& body,
               bool corrupt_crc = false, std::int64_t work_ms = 0);
  void SendPaced(Bytes frame, std::int64_t extra_ms);
  void Compare();
  // The restart after a finish, into the firmware in flash (runs_received_image).
  void RestartIntoReceived();

  HandsetConfig config_;
  HandsetLink& link_;
  State state_ = State::kFirmware;
  std::string line_;
  Bytes rx_;
  Bytes flash_;
  Report report_;
  int resets_left_ = 0;
  int resets_done_ = 0;
  bool probe_answered_ = false;
  bool upgrade_error_sent_ = false;
  int expected_segment_ = 0;
  int seg_errors_left_ = 0, bad_crcs_left_ = 0, drops_left_ = 0;
  int responses_ = 0;
  int lines_heard_ = 0;
  bool truncated_ = false;
  std::int64_t line_free_at_ = 0;
};

// The area an upgrader sends for a setup mode: the whole image (mode 1) or the image
// without its first 131072 bytes (mode 0).
std::span<const std::uint8_t> ExpectedArea(const Bytes& image, int mode);

}  // namespace qv::sim
