// What corvos-find pays to merge one datagram's sighting into its table of
// machines, as the table grows: the same per datagram at 100 machines as at
// 10,000.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bin/corvos_find/machine_table.h"

namespace corvos::find {
namespace {

std::vector<Sighting> sightings(int machines) {
  std::vector<Sighting> out;
  out.reserve(static_cast<std::size_t>(machines));
  char mac[18], ip[16];
  for (int i = 0; i < machines; ++i) {
    std::snprintf(mac, sizeof mac, "02:fa:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    std::snprintf(ip, sizeof ip, "198.18.%d.%d", (i >> 8) & 0xff, i & 0xff);
    Sighting s;
    s.channel = Channel::beacon;
    s.ip = ip;
    s.mac = mac;
    s.model = "Antminer S19j Pro";
    s.hostname = "board-" + std::to_string(i);
    s.platform = "am3-bb";
    s.corvd_status = "alive";
    s.uptime_s = 3600;
    out.push_back(std::move(s));
  }
  return out;
}

// A table of N machines, then every machine heard again, one per iteration.
void BM_MergeKnownMachine(benchmark::State& state) {
  const auto all = sightings(static_cast<int>(state.range(0)));
  MachineTable table;
  auto now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  for (const Sighting& s : all) table.merge(s, now, wall);
  std::size_t i = 0;
  for (auto _ : state) {
    now += std::chrono::microseconds(10);
    benchmark::DoNotOptimize(table.merge(all[i], now, wall));
    if (++i == all.size()) i = 0;
  }
}
BENCHMARK(BM_MergeKnownMachine)->Arg(100)->Arg(1000)->Arg(10000);

// Filling an empty table with N machines (forged report lines, each a new
// machine): the cost per datagram is the total over N.
void BM_FillTable(benchmark::State& state) {
  const auto all = sightings(static_cast<int>(state.range(0)));
  const auto wall = std::chrono::system_clock::now();
  for (auto _ : state) {
    MachineTable table;
    auto now = std::chrono::steady_clock::now();
    for (const Sighting& s : all) benchmark::DoNotOptimize(table.merge(s, now, wall));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillTable)->Arg(2000)->Arg(8000)->Arg(10000);

}  // namespace
}  // namespace corvos::find
