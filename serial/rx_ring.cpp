#include "serial/rx_ring.h"

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

std::int64_t Wrap(std::int64_t index) {
  index %= kRxRingSize;
  return index < 0 ? index + kRxRingSize : index;
}

}  // namespace

RxRing::RxRing() : buf_(new std::uint8_t[kRxRingSize]()) {}

void RxRing::Append(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t room = static_cast<std::size_t>(kRxRingSize - write_);
    const std::size_t n = std::min(room, bytes.size() - done);
    std::memcpy(buf_.get() + write_, bytes.data() + done, n);
    done += n;
    write_ = Wrap(write_ + static_cast<std::int64_t>(n));
  }
  buf_[write_] = 0;
  count_ += static_cast<std::int64_t>(bytes.size());
}

std::uint8_t RxRing::At(std::int64_t index) const { return buf_[Wrap(index)]; }

void RxRing::CopyOut(std::uint8_t* dest, std::int64_t length) const {
  std::int64_t from = read_;
  while (length > 0) {
    const std::int64_t n = std::min(length, kRxRingSize - from);
    std::memcpy(dest, buf_.get() + from, static_cast<std::size_t>(n));
    dest += n;
    length -= n;
    from = Wrap(from + n);
  }
}

void RxRing::Consume(std::int64_t n) {
  read_ = Wrap(read_ + n);
  count_ -= n;
}

void RxRing::EmptyLocked() {
  count_ = 0;
  write_ = 0;
  read_ = 0;
}

int RxRing::ReadLine(std::span<char> dest, char line_end) {
  std::lock_guard lock(mu_);
  if (count_ <= 0) return 0;

  int result = -1;
  std::int64_t k = 0;
  bool found = false;
  for (; k < count_; ++k) {
    const std::uint8_t c = At(read_ + k);
    if (c == '\r' || c == static_cast<std::uint8_t>(line_end)) {
      found = true;
      break;
    }
  }
  if (found && dest.size() >= 3) {
    const bool by_cr = At(read_ + k) == '\r';
    // A line longer than the destination can only follow an overrun; its tail is cut.
    const std::size_t room = dest.size() - 3;
    std::size_t out = 0;
    for (std::int64_t i = 0; i < k && out < room; ++i) {
      const std::uint8_t c = At(read_ + i);
      if (c == '\r' || c == '\n' || c == 0) continue;
      dest[out++] = static_cast<char>(c);
    }
    if (by_cr) {
      dest[out++] = '\r';
      dest[out++] = '\n';
    } else {
      dest[out++] = line_end;
    }
    dest[out] = '\0';
    Consume(k + 1);
    result = static_cast<int>(out);
  }
  if (count_ >= kRxOverflow) {
    EmptyLocked();
    return -1;
  }
  return result;
}

int RxRing::ReadPacket(std::span<std::uint8_t> dest) {
  std::lock_guard lock(mu_);

  for (std::int64_t i = 0; i < count_ - 1; ++i) {
    const std::int64_t p = read_ + i;
    if (At(p - 1) == kSyn && At(p) == kSyn && At(p + 1) == kStx) {
      read_ = Wrap(p);
      count_ -= i;
      break;
    }
  }

  // Sizes are compared in 64 bits, so that a header claiming a body of nearly 4 GiB
  // waits (and is finally dropped by the overflow rule) instead of wrapping round.
  auto incomplete = [&] {
    return count_ < static_cast<std::int64_t>(pending_body_) + kPacketOverhead;
  };
  // Data that cannot complete a packet must not pile up for ever: the overflow rule
  // applies whether or not a packet came out.
  auto overflowed = [&] {
    if (count_ < kRxOverflow) return false;
    EmptyLocked();
    pending_body_ = 0;
    return true;
  };

  if (incomplete()) return overflowed() ? -1 : 0;

  std::uint8_t header[kPacketHeaderPeek];
  CopyOut(header, kPacketHeaderPeek);
  const std::uint8_t* len = header + kPacketLengthOffset;
  pending_body_ = static_cast<std::uint32_t>(len[0]) | static_cast<std::uint32_t>(len[1]) << 8 |
                  static_cast<std::uint32_t>(len[2]) << 16 | static_cast<std::uint32_t>(len[3]) << 24;
  if (incomplete()) return overflowed() ? -1 : 0;

  const std::int64_t length = static_cast<std::int64_t>(pending_body_) + kPacketOverhead;
  if (length > static_cast<std::int64_t>(dest.size())) {
    // Only possible after an overrun: the packet cannot be delivered whole.
    EmptyLocked();
    pending_body_ = 0;
    return -1;
  }
  CopyOut(dest.data(), length);
  Consume(length);
  pending_body_ = 0;
  if (overflowed()) return -1;
  return static_cast<int>(length);
}

void RxRing::Reset() {
  std::lock_guard lock(mu_);
  EmptyLocked();
  pending_body_ = 0;
}

int RxRing::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(count_);
}

std::uint32_t RxRing::PendingBody() const {
  std::lock_guard lock(mu_);
  return pending_body_;
}

}  // namespace qv
