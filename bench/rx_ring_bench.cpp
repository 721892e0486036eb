// How much of the line's time the owner spends taking packets out of the receive
// ring. At 460800 baud (8N1: 46080 bytes/s) a full write frame of 131072 + 19 bytes
// takes about 2.8 s on the wire; extracting it must cost a vanishing share of that.
#include <benchmark/benchmark.h>

#include <vector>

#include "serial/rx_ring.h"

namespace {

using qv::RxRing;

std::vector<std::uint8_t> Frame(std::uint32_t body) {
  std::vector<std::uint8_t> f = {qv::kSyn, qv::kSyn, qv::kStx, 'W', 0, 0, 0};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(body >> (8 * i)));
  f.insert(f.end(), {0, 0, 0, 0});
  f.insert(f.end(), body, 0x5A);
  f.insert(f.end(), {0, 0, 0, 0, 0x83});
  return f;
}

constexpr double kLineBytesPerSecond = 460800.0 / 10.0;

// A frame arriving in 4 KiB chunks, with an extraction attempt after each chunk,
// as the owner does on every receive notification.
void BM_PacketInChunks(benchmark::State& state) {
  const auto body = static_cast<std::uint32_t>(state.range(0));
  const auto frame = Frame(body);
  RxRing ring;
  std::vector<std::uint8_t> dest(qv::kRxRingSize);
  for (auto _ : state) {
    int got = 0;
    for (std::size_t at = 0; at < frame.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, frame.size() - at);
      ring.Append(std::span(frame.data() + at, n));
      got = ring.ReadPacket(dest);
    }
    benchmark::DoNotOptimize(got);
    if (got != static_cast<int>(body + 19)) state.SkipWithError("packet not extracted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  // Share of the frame's wire time spent in the ring (lower is better).
  state.counters["share_of_wire_time"] = benchmark::Counter(
      static_cast<double>(frame.size()) / kLineBytesPerSecond,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PacketInChunks)->Arg(20)->Arg(65536)->Arg(131072);

void BM_AtLines(benchmark::State& state) {
  const std::string reply = "+SYSVer: QV_STACK_1.7.0_20240101\r\nOK\r\n";
  RxRing ring;
  std::vector<char> dest(qv::kRxRingSize);
  for (auto _ : state) {
    ring.Append(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    while (ring.ReadLine(dest) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_AtLines);

}  // namespace

BENCHMARK_MAIN();
