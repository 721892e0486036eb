// The session around the image components, faked: it keeps what they post to the
// main window, the boxes they show and the ends of session they ask for, and answers
// what they ask of the session from fields the test sets.
#pragma once

#include <string>
#include <vector>

#include "image/image_host.h"
#include "platform/messages.h"
#include "support/recording_front_end.h"

namespace qv::test {

class FakeImageHost final : public ImageHost {
 public:
  void PostToMain(UINT msg, WPARAM wparam, LPARAM lparam) override {
    messages.push_back({msg, wparam, lparam, false});
  }
  void Disconnect(const EndCause& cause) override { ends.push_back(cause.box); }
  void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    boxes.push_back({text, caption, false});
  }
  bool SingleHandsetFound() const override { return single_handset_found; }
  bool DevelopmentMode() const override { return development_mode; }

  // The string numbers of the WM_USER_BTN_CTRL messages posted, in order.
  std::vector<LPARAM> ButtonStrings() const {
    std::vector<LPARAM> out;
    for (const auto& m : messages) {
      if (m.msg == WM_USER_BTN_CTRL) out.push_back(m.lparam);
    }
    return out;
  }
  // Forgets what was posted, shown and ended so far.
  void Clear() {
    messages.clear();
    boxes.clear();
    ends.clear();
  }

  bool single_handset_found = false;
  bool development_mode = false;

  std::vector<MainMessage> messages;
  std::vector<Box> boxes;
  std::vector<int> ends;  // the string of each Disconnect, in order
};

}  // namespace qv::test
