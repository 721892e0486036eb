// The AT dialogue driven through all its steps with arbitrary lines.
#include <cstdint>
#include <string>

#include "fuzz_support.h"

// Byte 0 picks the step to start from, byte 1 sets the session's flags and baud rate, and the rest
// is cut into lines for OnAtResponse. The worker is static and serves one input after another, so
// each run ends by disconnecting and draining the loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qv::fuzz::Worker w;
  if (size < 2) return 0;
  using qv::AtStep;
  static const AtStep kSteps[] = {AtStep::kProbe,  AtStep::kHardware,        AtStep::kHardwareOk,
                                  AtStep::kStack,  AtStep::kStackOk,         AtStep::kMmi,
                                  AtStep::kDownloadCommand, AtStep::kRestart, AtStep::kUpgradeCommand,
                                  AtStep::kTransfer};
  qv::SessionFields& f = w.worker.fields();
  // The modulus equals the number of entries in kSteps: a byte of 23 gives index 3, kStack.
  f.m_nAtStep = kSteps[data[0] % 10];
  f.m_bDownloadPhase = data[1] & 1;
  f.m_bUpgradePart = data[1] & 2;
  f.downgrade_enable = data[1] & 4;
  f.forced_bootloader = data[1] & 8;
  f.m_nBaudRate = data[1] & 16 ? 460800 : 115200;
  std::string line;
  for (std::size_t i = 2; i < size; ++i) {
    line += static_cast<char>(data[i]);
    if (data[i] == '\n' || data[i] == '\r') {
      // The terminator stays on the line, so "\r\n" gives a second line holding only "\n".
      w.worker.dialogue().OnAtResponse(line);
      line.clear();
    }
  }
  if (!line.empty()) w.worker.dialogue().OnAtResponse(line);
  w.worker.Disconnect(qv::EndCause{qv::EndResult::kNoHandset, -1, {}, 0});
  w.loop.RunUntilIdle();
  return 0;
}
