// A simulated handset's end of the line: a raw, non-blocking pseudo-terminal whose
// other end is linked under the name the upgrader opens as its port.
#pragma once

#include <string>

namespace qv::sim {

// Opens the pair and links its slave's name at `link` (replacing what was there).
// The slave stays open too, so the master never sees a hang-up between the
// upgrader's opens. false with *error set when it cannot be done.
bool OpenPtyLink(const std::string& link, int& master, int& slave, std::string* error);
// Closes both ends (the link stays).
void ClosePtyLink(int& master, int& slave);

}  // namespace qv::sim
