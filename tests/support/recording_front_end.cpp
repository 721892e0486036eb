/*
 * Stands in for the user interface: it records what is posted, sent or shown and gives answers the
 * test prepared. Calls add to lists under one mutex, and the getters return copies, so tests can
 * read while other threads still report. New messages and session endings also wake the Wait
 * functions, which search the recorded lists. A test therefore sets up AnswerSend and
 * QueuePortSetup before the code under test asks.
 */
#include "support/recording_front_end.h"

#include <chrono>

#include "platform/messages.h"

namespace qv::test {

void RecordingFrontEnd::PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  std::lock_guard lock(mu_);
  // The last field tells posted messages (false) from sent ones (true).
  messages_.push_back({msg, wparam, lparam, false});
  cv_.notify_all();
}

LRESULT RecordingFrontEnd::SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) {
  std::lock_guard lock(mu_);
  messages_.push_back({msg, wparam, lparam, true});
  if (msg == WM_USER_PORT_SELECTED) {
    // Both parameters are pointers that need to be valid only during this call, so the values are
    // copied now. A later selection replaces the earlier one.
    port_selected_.emplace(*reinterpret_cast<const std::string*>(wparam),
                           *reinterpret_cast<const int*>(lparam));
  }
  cv_.notify_all();
  auto it = answers_.find(msg);
  // Messages without a prepared answer get 1.
  return it == answers_.end() ? 1 : it->second;
}

std::optional<PortSetupChoice> RecordingFrontEnd::RunPortSetupDialog() {
  std::lock_guard lock(mu_);
  ++port_setup_dialogs_;
  // An empty queue gives the same result as a queued std::nullopt: no choice made. The dialog is
  // counted either way.
  if (port_setup_.empty()) return std::nullopt;
  auto choice = port_setup_.front();
  port_setup_.pop_front();
  return choice;
}

void RecordingFrontEnd::ShowMessageBox(const std::string& text, const std::string& caption,
                                       BoxIcon) {
  std::lock_guard lock(mu_);
  boxes_.push_back({text, caption, false});
}

void RecordingFrontEnd::ShowDetachedMessageBox(const std::string& text,
                                               const std::string& caption) {
  {
    std::lock_guard lock(mu_);
    boxes_.push_back({text, caption, true});
  }
  // Called after the lock is released, so the hook can use the methods that take it.
  if (on_detached_box) on_detached_box();
}

void RecordingFrontEnd::SetLogWindowVisible(bool visible) {
  std::lock_guard lock(mu_);
  log_window_visible_ = visible;
}

// Clears only these four lists. Prepared answers, queued port choices, the selected port, the
// dialog count and the log window state remain.
void RecordingFrontEnd::Clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
  boxes_.clear();
  endings_.clear();
  port_errors_.clear();
}

void RecordingFrontEnd::AnswerSend(UINT msg, LRESULT result) {
  std::lock_guard lock(mu_);
  // The answer holds for each later send of this message until it is replaced.
  answers_[msg] = result;
}

void RecordingFrontEnd::QueuePortSetup(std::optional<PortSetupChoice> choice) {
  std::lock_guard lock(mu_);
  port_setup_.push_back(std::move(choice));
}

std::vector<MainMessage> RecordingFrontEnd::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<MainMessage> RecordingFrontEnd::messages(UINT msg) const {
  std::lock_guard lock(mu_);
  std::vector<MainMessage> out;
  for (const auto& m : messages_) {
    if (m.msg == msg) out.push_back(m);
  }
  return out;
}

std::vector<Box> RecordingFrontEnd::boxes() const {
  std::lock_guard lock(mu_);
  return boxes_;
}

bool RecordingFrontEnd::log_window_visible() const {
  std::lock_guard lock(mu_);
  return log_window_visible_;
}

int RecordingFrontEnd::port_setup_dialogs() const {
  std::lock_guard lock(mu_);
  return port_setup_dialogs_;
}

std::optional<std::pair<std::string, int>> RecordingFrontEnd::port_selected() const {
  std::lock_guard lock(mu_);
  return port_selected_;
}

void RecordingFrontEnd::OnSessionEnd(const SessionEnding& end) {
  std::lock_guard lock(mu_);
  endings_.push_back(end);
  cv_.notify_all();
}

void RecordingFrontEnd::OnPortError(const std::string& words) {
  std::lock_guard lock(mu_);
  // Wakes nobody, as none of the Wait functions looks at port errors.
  port_errors_.push_back(words);
}

std::vector<std::string> RecordingFrontEnd::port_errors() const {
  std::lock_guard lock(mu_);
  return port_errors_;
}

std::vector<SessionEnding> RecordingFrontEnd::endings() const {
  std::lock_guard lock(mu_);
  return endings_;
}

// `n` is the total recorded since the last Clear, not the number still to come: with one ending on
// record, 2 waits for one more and 1 returns at once.
bool RecordingFrontEnd::WaitForEnd(std::size_t n, int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return endings_.size() >= n; });
}

// Searches all recorded messages, posted or sent, so one that arrived before the call counts. Call
// Clear first to wait for a new one.
bool RecordingFrontEnd::WaitForMessage(UINT msg, LPARAM lparam, int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& m : messages_) {
      if (m.msg == msg && m.lparam == lparam) return true;
    }
    return false;
  });
}

// Like WaitForMessage, but with any LPARAM.
bool RecordingFrontEnd::WaitFor(UINT msg, int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& m : messages_) {
      if (m.msg == msg) return true;
    }
    return false;
  });
}

}  // namespace qv::test
