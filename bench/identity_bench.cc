// The cost of one identity snapshot, which every burst and every IP Reporter
// request pays afresh.
#include <benchmark/benchmark.h>

#include <optional>

#include "identity/device_identity.h"
#include "identity_fixture.h"

namespace corvos {
namespace {

// 1,000 process directories and no corvd: the status probe reads every comm.
void BM_SnapshotWorstCaseTree(benchmark::State& state) {
  const bench::WorstCaseTree tree(1000);
  IdentitySources sources;
  sources.root = tree.path();
  for (auto _ : state) benchmark::DoNotOptimize(gather_identity(std::nullopt, sources));
}
BENCHMARK(BM_SnapshotWorstCaseTree)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRealMachine(benchmark::State& state) {
  const IdentitySources sources;  // "/", the real environment and route
  for (auto _ : state) benchmark::DoNotOptimize(gather_identity(std::nullopt, sources));
}
BENCHMARK(BM_SnapshotRealMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvos
