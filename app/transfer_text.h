// What the progress bar says while an image is sent: the share done and the time left.
#pragma once

#include <QString>
#include <chrono>
#include <optional>

namespace qv {

// "42% · 1:05 left" after `done` of `total` segments in `elapsed` since the transfer
// began, the time left at the rate so far (as the command line reckons it). The share
// alone while there is no rate to reckon with (nothing sent yet), once all is sent, and
// without `elapsed` (the transfer has ended short of it); empty for a transfer of
// nothing.
QString TransferText(int done, int total, std::optional<std::chrono::duration<double>> elapsed);

}  // namespace qv
