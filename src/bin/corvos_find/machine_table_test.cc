#include "bin/corvos_find/machine_table.h"

#include <gtest/gtest.h>

namespace corvos::find {
namespace {

using namespace std::chrono_literals;

const WallTime T0 = WallTime{} + std::chrono::hours(24 * 365 * 56);

Sighting sighting(Channel channel, std::optional<std::string> ip, std::optional<std::string> mac) {
  Sighting s;
  s.channel = channel;
  s.ip = std::move(ip);
  s.mac = std::move(mac);
  return s;
}

std::vector<FindEvent::Kind> kinds(const std::vector<FindEvent>& events) {
  std::vector<FindEvent::Kind> out;
  for (const FindEvent& e : events) out.push_back(e.kind);
  return out;
}

using K = FindEvent::Kind;

TEST(MachineTable, OneMachinePerMacAcrossChannelsWithTheFreshestFields) {
  MachineTable table;
  Sighting beacon = sighting(Channel::beacon, "192.0.2.10", "02:ab:cd:ef:00:01");
  beacon.model = "Antminer S19j Pro";
  beacon.hostname = "rig-1";
  beacon.corvd_status = "alive";
  beacon.uptime_s = 100;
  EXPECT_EQ(kinds(table.merge(beacon, T0)), std::vector{K::appeared});

  Sighting mdns = sighting(Channel::mdns, "192.0.2.10", "02:AB:CD:EF:00:01");
  mdns.api_port = 4028;
  mdns.uptime_s = 160;
  EXPECT_TRUE(table.merge(mdns, T0 + 60s).empty());
  // A reply carries no uptime: the last known one stays.
  EXPECT_TRUE(table.merge(sighting(Channel::reply, "192.0.2.10", "02:AB:CD:EF:00:01"), T0 + 61s).empty());

  ASSERT_EQ(table.size(), 1u);
  const Machine m = table.sorted().front();
  EXPECT_EQ(m.mac, "02:AB:CD:EF:00:01");
  EXPECT_EQ(m.model, "Antminer S19j Pro");
  EXPECT_EQ(m.hostname, "rig-1");
  EXPECT_EQ(m.uptime_s, 160u);
  EXPECT_EQ(m.api_port, 4028);
  EXPECT_EQ(m.first_seen, T0);
  EXPECT_EQ(m.last_seen, T0 + 61s);
  EXPECT_TRUE(m.heard_on(Channel::beacon) && m.heard_on(Channel::mdns) && m.heard_on(Channel::reply));
  EXPECT_FALSE(m.heard_on(Channel::report));
}

TEST(MachineTable, AnEntryKnownOnlyByIpIsFoldedWhenItsMacBecomesKnown) {
  MachineTable table;
  Sighting early = sighting(Channel::mdns, "192.0.2.10", std::nullopt);
  early.hostname = "rig-1";
  early.api_port = 8080;
  table.merge(early, T0);
  // The MAC arrives first in an entry of its own (another address), then
  // joined to the address the IP-only entry holds.
  table.merge(sighting(Channel::beacon, "192.0.2.99", "02:00:00:00:00:07"), T0 + 1s);
  ASSERT_EQ(table.size(), 2u);
  const auto events = table.merge(sighting(Channel::reply, "192.0.2.10", "02:00:00:00:00:07"), T0 + 2s);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(kinds(events), std::vector{K::changed});  // the address moved from .99 to .10
  const Machine m = table.sorted().front();
  EXPECT_EQ(m.ip, "192.0.2.10");
  EXPECT_EQ(m.hostname, "rig-1");
  EXPECT_EQ(m.api_port, 8080);
  EXPECT_EQ(m.first_seen, T0);
  EXPECT_TRUE(m.heard_on(Channel::mdns) && m.heard_on(Channel::beacon) && m.heard_on(Channel::reply));

  // An IP-only entry that meets its MAC for the first time just takes it.
  MachineTable fresh;
  fresh.merge(sighting(Channel::mdns, "192.0.2.20", std::nullopt), T0);
  EXPECT_EQ(kinds(fresh.merge(sighting(Channel::report, "192.0.2.20", "02:00:00:00:00:20"), T0 + 1s)),
            std::vector{K::announced});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.sorted().front().mac, "02:00:00:00:00:20");

  // A sighting without MAC joins the machine that holds its address.
  fresh.merge(sighting(Channel::mdns, "192.0.2.20", std::nullopt), T0 + 2s);
  EXPECT_EQ(fresh.size(), 1u);
}

TEST(MachineTable, TheAllZeroMacAndAddressIdentifyNothing) {
  MachineTable table;
  // Two boards that found no MAC send the all-zero one: they stay apart.
  table.merge(sighting(Channel::beacon, "192.0.2.1", "00:00:00:00:00:00"), T0);
  table.merge(sighting(Channel::beacon, "192.0.2.2", "00:00:00:00:00:00"), T0);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.merge(sighting(Channel::beacon, "0.0.0.0", "00:00:00:00:00:00"), T0).empty());
  EXPECT_TRUE(table.merge(sighting(Channel::beacon, std::nullopt, ""), T0).empty());
  EXPECT_EQ(table.size(), 2u);
  // A board without address is still told apart by its MAC.
  table.merge(sighting(Channel::beacon, "0.0.0.0", "02:00:00:00:00:03"), T0);
  EXPECT_EQ(table.size(), 3u);
}

TEST(MachineTable, WatchedFieldChangesAreEvents) {
  MachineTable table;
  Sighting s = sighting(Channel::beacon, "192.0.2.10", "02:00:00:00:00:01");
  s.corvd_status = "alive";
  s.model = "Antminer S19";
  table.merge(s, T0);

  s.corvd_status = "dead";
  s.hostname = "rig-1";  // learned, not changed
  s.uptime_s = 5;        // not watched
  auto events = table.merge(s, T0 + 1s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::changed);
  EXPECT_EQ(events[0].field, Field::corvd_status);
  EXPECT_EQ(events[0].old_value, "alive");
  EXPECT_EQ(events[0].new_value, "dead");

  s.ip = "192.0.2.11";
  s.model = "Antminer S19 Pro";
  events = table.merge(s, T0 + 2s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field, Field::ip);
  EXPECT_EQ(events[1].field, Field::model);
  EXPECT_EQ(events[1].machine.model, "Antminer S19 Pro");
}

TEST(MachineTable, OneAnnouncementPerBurstOfReportLines) {
  MachineTable table;
  const Sighting report = sighting(Channel::report, "192.0.2.10", "02:00:00:00:00:01");
  EXPECT_EQ(kinds(table.merge(report, T0)), (std::vector{K::appeared, K::announced}));
  // The rest of the burst: five lines 200 ms apart.
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(table.merge(report, T0 + i * 200ms).empty()) << i;
  // Beacons and replies never announce.
  EXPECT_TRUE(table.merge(sighting(Channel::beacon, "192.0.2.10", "02:00:00:00:00:01"), T0 + 10s).empty());
  // The next burst, 1 s of burst and a 2 s interval later: the lines came
  // closer together than the window all along, and it still counts.
  EXPECT_EQ(kinds(table.merge(report, T0 + 3200ms)), std::vector{K::announced});
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(table.merge(report, T0 + 3200ms + i * 200ms).empty()) << i;
}

TEST(MachineTable, MachinesUnheardForTheGoneTimeGo) {
  MachineTable table;
  table.merge(sighting(Channel::beacon, "192.0.2.1", "02:00:00:00:00:01"), T0);
  table.merge(sighting(Channel::beacon, "192.0.2.2", "02:00:00:00:00:02"), T0 + 100s);
  EXPECT_TRUE(table.expire(T0 + 179s, 180s).empty());
  const auto events = table.expire(T0 + 180s, 180s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::gone);
  EXPECT_EQ(events[0].machine.ip, "192.0.2.1");
  EXPECT_EQ(table.size(), 1u);
  // Heard again: it appears anew.
  EXPECT_EQ(kinds(table.merge(sighting(Channel::reply, "192.0.2.1", "02:00:00:00:00:01"), T0 + 200s)),
            std::vector{K::appeared});
}

TEST(MachineTable, SortedByAddressNumerically) {
  MachineTable table;
  const char* ips[] = {"192.168.1.2", "10.0.0.10", "not-an-ip", "10.0.0.9", "9.255.255.255", "10.0.0.09"};
  int n = 0;
  for (const char* ip : ips) table.merge(sighting(Channel::beacon, ip, "02:00:00:00:00:0" + std::to_string(n++)), T0);
  std::vector<std::string> got;
  for (const Machine& m : table.sorted()) got.push_back(*m.ip);
  EXPECT_EQ(got, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "192.168.1.2", "10.0.0.09",
                                           "not-an-ip"}));
}

}  // namespace
}  // namespace corvos::find
