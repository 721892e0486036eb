#include "app/transfer_text.h"

#include <algorithm>

namespace qv {

QString TransferText(int done, int total, std::optional<std::chrono::duration<double>> elapsed) {
  if (total <= 0) return {};
  done = std::clamp(done, 0, total);
  // Shown as the bar's format: a '%' here is never followed by 'p', 'v' or 'm', which
  // the bar would replace.
  const int percent = static_cast<int>(static_cast<long long>(done) * 100 / total);
  QString text = QString("%1%").arg(percent);
  if (done == 0 || done == total || !elapsed) return text;
  const double seconds_per_segment = std::max(0.0, elapsed->count()) / done;
  const long long left = static_cast<long long>((total - done) * seconds_per_segment + 0.5);
  return text +
         QString::fromUtf8(" \u00b7 %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QChar('0'));
}

}  // namespace qv
