// How the registry's cost grows with the number of keys: reading a registry text and
// port discovery over an FTDI bus of N adapters (three keys each, so that the largest
// stays below the reader's limit of keys). Both should grow in proportion to N; the
// complexity line printed after each says how they did.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "log/log_writer.h"
#include "platform/registry_file.h"
#include "serial/port_discovery.h"

namespace {

// N adapters on the FTDI bus, each with its port, in the serial-port map too.
std::string Registry(std::int64_t adapters) {
  std::string map = "[HARDWARE\\DEVICEMAP\\SERIALCOMM]\n";
  std::string bus;
  char line[160];
  for (std::int64_t i = 0; i < adapters; ++i) {
    std::snprintf(line, sizeof line, "\"\\\\Device\\\\VCP%lld\"=\"ttyUSB%lld\"\n",
                  static_cast<long long>(i), static_cast<long long>(i));
    map += line;
    std::snprintf(line, sizeof line,
                  "[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+QV%06lldA\\0000\\"
                  "Device Parameters]\n\"PortName\"=\"ttyUSB%lld\"\n",
                  static_cast<long long>(i), static_cast<long long>(i));
    bus += line;
  }
  return map + bus;
}

void BM_ParseRegistryText(benchmark::State& state) {
  const std::string text = Registry(state.range(0));
  for (auto _ : state) {
    auto root = qv::ParseRegistryText(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRegistryText)->RangeMultiplier(2)->Range(4096, 32768)->Complexity();

void BM_DiscoveryOverManyAdapters(benchmark::State& state) {
  qv::MemoryRegistry registry(qv::ParseRegistryText(Registry(state.range(0))));
  const qv::NoLog log;
  for (auto _ : state) {
    qv::PortDiscovery discovery(registry, log);
    const int found = discovery.SearchComPorts();
    if (found != state.range(0)) state.SkipWithError("not every adapter found");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DiscoveryOverManyAdapters)->RangeMultiplier(2)->Range(4096, 32768)->Complexity();

}  // namespace

BENCHMARK_MAIN();
