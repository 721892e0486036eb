// Whether the loaded image may go onto the handset found, and what part of it.
//
// The three checks compare the image's version records with the handset's; the
// policy applies them in their fixed order with the user's options and either lets
// the session go on, with the area to send, or refuses. It writes its log lines,
// posts its reasons and asks its one question through PolicyHost; ending a refused
// session is its caller's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/image_buffer.h"
#include "image/version_records.h"
#include "log/log_writer.h"
#include "platform/win_types.h"

namespace qv {

// The words of a "no" to the same-version question.
inline constexpr char kDeclinedSameVersion[] = "Declined: the handset already has this version.";

// What the policy decided: send an area, or not, and why not.
struct PolicyDecision {
  enum class Kind {
    kSend,      // send `area`
    kRefused,   // the image must not go onto this handset
    kDeclined,  // the user answered no to the same-version question
  };
  Kind kind = Kind::kRefused;
  std::optional<SendArea> area;  // kSend only
  int string = 0;       // the last box a check showed (0: none)
  // Why not, in words (kDeclinedSameVersion for a no); empty where no check said why.
  std::string words;
  bool asked = false;   // the same-version question was asked
};


// The main window, as far as the policy speaks to it: a reason posted with the
// buttons, and the same-version question sent and answered.
class PolicyHost {
 public:
  virtual ~PolicyHost() = default;
  virtual void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
  virtual LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) = 0;
};

// The user's options of the start, and the mode the program runs in.
struct PolicyOptions {
  bool development_mode = false;
  bool downgrade_enable = false;
  bool forced_stack = false;
  bool forced_bootloader = false;
};

class VersionPolicy {
 public:
  // `image_length`: the loaded image's size, of which an area is chosen.
  VersionPolicy(const VersionRecords& records, const PolicyOptions& options,
                std::uint64_t image_length, PolicyHost& host, const LogWriter& log)
      : v_(records), options_(options), image_length_(image_length), host_(host), log_(log) {}

  bool check_mmi_version();
  bool check_stack_version();
  // On true the area to send has been chosen.
  bool check_bsp_version();
  const SendArea& area() const { return area_; }
  // Why a check refused in words, where the check shows no text of its own (the stack
  // check); empty otherwise.
  // Why the policy refused, in words (the refusing check's string as one line, where
  // it showed one).
  const std::string& refusal() const { return refusal_; }
  // The last box a check showed (0: none).
  int shown() const { return shown_; }
  bool declined() const { return declined_; }
  bool asked() const { return asked_; }

  // Runs the checks in order, once the handset's records are parsed (its MMI record
  // too, unless the handset is in emergency mode): the area to send, or nothing when
  // the image must not go onto the handset.
  std::optional<SendArea> Apply();

 private:
  void Choose(const SendArea& area, const char* line);

  const VersionRecords& v_;
  PolicyOptions options_;
  std::uint64_t image_length_;
  PolicyHost& host_;
  const LogWriter& log_;
  SendArea area_;
  std::string refusal_;
  int shown_ = 0;
  bool declined_ = false;
  bool asked_ = false;
};

// The policy in one call: what it decided, and why.
PolicyDecision DecideVersionPolicy(const VersionRecords& records, const PolicyOptions& options,
                                   std::uint64_t image_length, PolicyHost& host,
                                   const LogWriter& log);
// The same, only the area to send (nothing: not sent).
std::optional<SendArea> ApplyVersionPolicy(const VersionRecords& records,
                                           const PolicyOptions& options, std::uint64_t image_length,
                                           PolicyHost& host, const LogWriter& log);

// The point in time of a build date as local time, carrying out-of-range fields into
// the next larger unit; the month index counts the months after January.
std::int64_t PointInTime(std::int32_t year, int month_index, int day, int hour, int minute,
                       int second);

}  // namespace qv
