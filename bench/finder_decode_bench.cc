// What corvos-find pays to decode one datagram: the daemon's own payloads,
// and the costliest messages that stay within the length limits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery/beacon.h"
#include "discovery/ip_reporter.h"
#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"
#include "sample_identity.h"

namespace corvos::find {
namespace {

using corvos::testing::s19j_pro;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

void BM_ReportLine(benchmark::State& state) {
  const auto datagram = bytes_of(reporter_line(s19j_pro()));
  for (auto _ : state) benchmark::DoNotOptimize(decode_reporter_datagram(datagram, Channel::report));
}
BENCHMARK(BM_ReportLine);

void BM_Beacon(benchmark::State& state) {
  const auto datagram = bytes_of(render_beacon(s19j_pro()));
  for (auto _ : state) benchmark::DoNotOptimize(decode_beacon(datagram));
}
BENCHMARK(BM_Beacon);

// 9000 bytes: the longest beacon read, most of it an unknown nested member.
void BM_BeaconLongest(benchmark::State& state) {
  std::string doc = R"({"service":"corvos-discovery","ip":"1.2.3.4","x":[)";
  while (doc.size() + 12 < MAX_BEACON_DATAGRAM) doc += R"({"a":[1,"b"]},)";
  doc += "0]}";
  const auto datagram = bytes_of(doc);
  for (auto _ : state) benchmark::DoNotOptimize(decode_beacon(datagram));
}
BENCHMARK(BM_BeaconLongest);

void BM_Announcement(benchmark::State& state) {
  const Bytes datagram = build_mdns_announcement(s19j_pro(), 8080);
  for (auto _ : state) benchmark::DoNotOptimize(decode_mdns(datagram));
}
BENCHMARK(BM_Announcement);

// 9000 bytes of records whose names are one label and a pointer to the
// name before: the longest walks the reader allows (a name of 127 labels)
// for every record, about 640 of them.
void BM_AnnouncementLongestWalks(benchmark::State& state) {
  Bytes m = build_mdns_announcement(s19j_pro(), 8080);
  std::size_t records = 4;
  std::uint16_t previous = 12;  // the PTR record's name
  while (m.size() + 14 <= MAX_MDNS_DATAGRAM) {
    const auto here = static_cast<std::uint16_t>(m.size());
    m.insert(m.end(), {1, 'a', static_cast<std::uint8_t>(0xC0 | previous >> 8),
                       static_cast<std::uint8_t>(previous), 0, 99, 0, 1, 0, 0, 0, 120, 0, 0});
    previous = here;
    ++records;
  }
  m[6] = static_cast<std::uint8_t>(records >> 8);
  m[7] = static_cast<std::uint8_t>(records);
  // Past 127 labels a name is too long: the message is refused, at the cost
  // of every walk up to that point.
  if (!std::holds_alternative<Skipped>(decode_mdns(m))) state.SkipWithError("read");
  for (auto _ : state) benchmark::DoNotOptimize(decode_mdns(m));
}
BENCHMARK(BM_AnnouncementLongestWalks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvos::find
