// What listing the machine's IPv4 addresses costs: the walk the responder
// does once in a pass that holds a request, and the finder's listing, which
// adds each interface's name, index and flags.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "discovery/local_networks.h"

namespace corvos {
namespace {

void BM_LocalIpv4Networks(benchmark::State& state) {
  for (auto _ : state) {
    auto found = local_ipv4_networks();
    if (!found) std::abort();
    benchmark::DoNotOptimize(found.value().data());
  }
}
BENCHMARK(BM_LocalIpv4Networks)->Unit(benchmark::kMicrosecond);

void BM_LocalIpv4Interfaces(benchmark::State& state) {
  for (auto _ : state) {
    auto found = local_ipv4_interfaces();
    if (!found) std::abort();
    benchmark::DoNotOptimize(found.value().data());
  }
}
BENCHMARK(BM_LocalIpv4Interfaces)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvos
