// A front end for tests: records what the worker asks of the main window and
// answers sent messages and dialogs as scripted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/front_end.h"

namespace qv::test {

struct MainMessage {
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  bool sent;
  bool operator==(const MainMessage&) const = default;
};

struct Box {
  std::string text;
  std::string caption;
  bool detached;
};

class RecordingFrontEnd : public FrontEnd {
 public:
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  LRESULT SendToMain(UINT msg, WPARAM wparam, LPARAM lparam) override;
  std::optional<PortSetupChoice> RunPortSetupDialog() override;
  void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void ShowDetachedMessageBox(const std::string& text, const std::string& caption) override;
  void SetLogWindowVisible(bool visible) override;
  void OnSessionEnd(const SessionEnding& end) override;
  void OnPortError(const std::string& words) override;

  // Forgets the messages and boxes seen so far.
  void Clear();

  // Scripting.
  void AnswerSend(UINT msg, LRESULT result);
  // Run while a detached box is being shown, on the thread that shows it.
  std::function<void()> on_detached_box;
  void QueuePortSetup(std::optional<PortSetupChoice> choice);

  // Observation.
  std::vector<MainMessage> messages() const;
  std::vector<MainMessage> messages(UINT msg) const;
  std::vector<Box> boxes() const;
  bool log_window_visible() const;
  int port_setup_dialogs() const;
  // What WM_USER_PORT_SELECTED carried, copied while it was handled.
  std::optional<std::pair<std::string, int>> port_selected() const;
  // Blocks until a message with this number has arrived (real time, up to timeout).
  bool WaitFor(UINT msg, int timeout_ms);
  // The same for a message with this lparam as well.
  bool WaitForMessage(UINT msg, LPARAM lparam, int timeout_ms);
  // What the worker said at once about ports it could not use, in order.
  std::vector<std::string> port_errors() const;
  // The sessions' ends, in order.
  std::vector<SessionEnding> endings() const;
  // Blocks until the n-th end (from 1) has been told.
  bool WaitForEnd(std::size_t n, int timeout_ms);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MainMessage> messages_;
  std::map<UINT, LRESULT> answers_;
  std::deque<std::optional<PortSetupChoice>> port_setup_;
  std::vector<Box> boxes_;
  bool log_window_visible_ = false;
  int port_setup_dialogs_ = 0;
  std::optional<std::pair<std::string, int>> port_selected_;
  std::vector<SessionEnding> endings_;
  std::vector<std::string> port_errors_;
};

}  // namespace qv::test
