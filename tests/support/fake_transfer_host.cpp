#include "support/fake_transfer_host.h"

#include <algorithm>

#include "serial/rx_ring.h"

namespace qv::test {

// What the handset sends back, in a receive ring as the port keeps it, until Run()
// takes it out packet by packet as the worker does.
class FakeTransferHost::Answers final : public SerialEvents {
 public:
  void OnOpenResult(int, bool) override {}
  void OnReceived(std::span<const std::uint8_t> bytes) override { ring.Append(bytes); }
  void OnRxEvent() override {}
  void OnDsrChange(bool) override {}
  void OnEventError(int) override {}
  void OnLog(const std::string&) override {}
  RxRing ring;
};

namespace {
constexpr const char* kLine = "handset";
}  // namespace

FakeTransferHost::FakeTransferHost()
    : handset(backend_.AddPort(kLine), clock), answers_(std::make_shared<Answers>()) {
  line_ = backend_.Open(kLine, LineSettings{baud}, answers_);
}

FakeTransferHost::~FakeTransferHost() = default;

void FakeTransferHost::WriteFrame(std::span<const std::uint8_t> frame) {
  frames.emplace_back(frame.begin(), frame.end());
  line_->Write(frame);
}

void FakeTransferHost::DiscardReceived() {
  ++discards;
  answers_->ring.Reset();
}

void FakeTransferHost::SetTimerLogged(UINT id, std::int64_t period_ms) {
  timers_set.push_back({id, period_ms});
  armed_[id] = {clock.NowMs() + period_ms, period_ms};  // re-arming restarts the period
}

void FakeTransferHost::Disconnect(const EndCause& cause) {
  causes.push_back(cause);
  ends.push_back({cause.box, messages.size()});
  armed_.clear();
}

void FakeTransferHost::Run(TransferEngine& engine) {
  Bytes packet(kRxRingSize);
  while (ends.empty()) {
    if (const int n = answers_->ring.ReadPacket(packet); n > 0) {
      engine.OnPacket(std::span(packet.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (armed_.empty()) return;
    auto due = std::min_element(armed_.begin(), armed_.end(), [](const auto& a, const auto& b) {
      return a.second.due_ms < b.second.due_ms;
    });
    clock.AdvanceTo(due->second.due_ms);
    due->second.due_ms += due->second.period_ms;  // a window timer repeats until killed
    engine.Retransmit();
  }
}

}  // namespace qv::test
