// What a transfer did, for the report of the run.
#pragma once

#include <cstdint>

namespace qv {

struct TransferStats {
  bool area_chosen = false;  // the transfer began: the area below was sent
  std::uint32_t send_offset = 0, send_length = 0;
  bool with_bootloader = false;
  int segment_count = 0;
  int segments_sent = 0;            // acknowledged by the handset
  std::uint64_t bytes_on_wire = 0;  // every frame written, retransmissions included
  int retransmissions = 0;
};

}  // namespace qv
