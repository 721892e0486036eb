// Why an image could not be loaded, as its loading found it: the boxes it showed, the
// words where no box says why, and whether the image, the memory or a stop was the cause.
#pragma once

#include <string>

namespace qv {

struct LoadFailure {
  enum class Cause {
    kImage,    // the file is no image for the handset, or cannot be read as one
    kMemory,   // no memory for its bytes
    kStopped,  // the program is ending: it was left unread
  };
  Cause cause = Cause::kImage;
  int first_string = 0;  // the first box shown: it says why
  int last_string = 0;   // the last one, shown as the buttons came back
  std::string words;     // why, where no box says it

  // A box was shown (or the session ended with it); the first one decides the cause.
  void Shown(int string, Cause why = Cause::kImage) {
    if (first_string == 0) {
      first_string = string;
      if (cause != Cause::kStopped) cause = why;
    }
    last_string = string;
  }
};

}  // namespace qv
