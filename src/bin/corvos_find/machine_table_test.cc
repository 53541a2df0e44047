#include "bin/corvos_find/machine_table.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace corvos::find {
namespace {

using namespace std::chrono_literals;

const WallTime T0 = WallTime{} + std::chrono::hours(24 * 365 * 56);
const Instant S0 = Instant{} + std::chrono::hours(1000);

// The steady instant that goes with a wall time of the tests (no step).
Instant steady(WallTime wall) { return S0 + (wall - T0); }

std::vector<FindEvent> merge(MachineTable& table, const Sighting& s, WallTime wall) {
  return table.merge(s, steady(wall), wall);
}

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
  EXPECT_EQ(kinds(merge(table, beacon, T0)), std::vector{K::appeared});

  Sighting mdns = sighting(Channel::mdns, "192.0.2.10", "02:AB:CD:EF:00:01");
  mdns.api_port = 4028;
  mdns.uptime_s = 160;
  EXPECT_TRUE(merge(table, mdns, T0 + 60s).empty());
  // A reply carries no uptime: the last known one stays.
  EXPECT_TRUE(merge(table, sighting(Channel::reply, "192.0.2.10", "02:AB:CD:EF:00:01"), T0 + 61s).empty());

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
  merge(table, early, T0);
  // The MAC arrives first in an entry of its own (another address), then
  // joined to the address the IP-only entry holds.
  merge(table, sighting(Channel::beacon, "192.0.2.99", "02:00:00:00:00:07"), T0 + 1s);
  ASSERT_EQ(table.size(), 2u);
  const auto events = merge(table, sighting(Channel::reply, "192.0.2.10", "02:00:00:00:00:07"), T0 + 2s);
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
  merge(fresh, sighting(Channel::mdns, "192.0.2.20", std::nullopt), T0);
  EXPECT_TRUE(merge(fresh, sighting(Channel::report, "192.0.2.20", "02:00:00:00:00:20"), T0 + 1s).empty());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.sorted().front().mac, "02:00:00:00:00:20");

  // A sighting without MAC joins the machine that holds its address.
  merge(fresh, sighting(Channel::mdns, "192.0.2.20", std::nullopt), T0 + 2s);
  EXPECT_EQ(fresh.size(), 1u);
}

TEST(MachineTable, TheAllZeroMacAndAddressIdentifyNothing) {
  MachineTable table;
  // Two boards that found no MAC send the all-zero one: they stay apart.
  merge(table, sighting(Channel::beacon, "192.0.2.1", "00:00:00:00:00:00"), T0);
  merge(table, sighting(Channel::beacon, "192.0.2.2", "00:00:00:00:00:00"), T0);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(merge(table, sighting(Channel::beacon, "0.0.0.0", "00:00:00:00:00:00"), T0).empty());
  EXPECT_TRUE(merge(table, sighting(Channel::beacon, std::nullopt, ""), T0).empty());
  EXPECT_EQ(table.size(), 2u);
  // A board without address is still told apart by its MAC, and listed
  // with no address.
  merge(table, sighting(Channel::beacon, "0.0.0.0", "02:00:00:00:00:03"), T0);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.sorted().back().ip, std::nullopt);
  // When it gets one, it keeps it through later "no address" sightings.
  merge(table, sighting(Channel::reply, "192.0.2.3", "02:00:00:00:00:03"), T0 + 1s);
  merge(table, sighting(Channel::beacon, "0.0.0.0", "02:00:00:00:00:03"), T0 + 2s);
  EXPECT_EQ(table.size(), 3u);
}

TEST(MachineTable, WatchedFieldChangesAreEvents) {
  MachineTable table;
  Sighting s = sighting(Channel::beacon, "192.0.2.10", "02:00:00:00:00:01");
  s.corvd_status = "alive";
  s.model = "Antminer S19";
  merge(table, s, T0);

  s.corvd_status = "dead";
  s.hostname = "rig-1";  // learned, not changed
  s.uptime_s = 5;        // not watched
  auto events = merge(table, s, T0 + 1s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::changed);
  EXPECT_EQ(events[0].field, Field::corvd_status);
  EXPECT_EQ(events[0].old_value, "alive");
  EXPECT_EQ(events[0].new_value, "dead");

  s.ip = "192.0.2.11";
  s.model = "Antminer S19 Pro";
  events = merge(table, s, T0 + 2s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field, Field::ip);
  EXPECT_EQ(events[1].field, Field::model);
  EXPECT_EQ(events[1].machine.model, "Antminer S19 Pro");
}

// One board's bursts as the finder hears them: five report lines 200 ms
// apart, each with its beacon, the uptime counting from `boot`.
struct Board {
  std::string mac = "02:00:00:00:00:01";
  WallTime boot = T0 - 3600s;

  std::vector<FindEvent> burst(MachineTable& table, WallTime at, bool beacon = true) const {
    std::vector<FindEvent> events;
    for (int i = 0; i < 5; ++i) {
      const WallTime t = at + i * 200ms;
      auto add = [&](const std::vector<FindEvent>& more) { events.insert(events.end(), more.begin(), more.end()); };
      add(merge(table, sighting(Channel::report, "192.0.2.10", mac), t));
      if (!beacon) continue;
      Sighting b = sighting(Channel::beacon, "192.0.2.10", mac);
      b.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - boot).count());
      add(merge(table, b, t));
    }
    return events;
  }
};

// The announced events once every burst has settled.
std::vector<FindEvent> settled(MachineTable& table, WallTime at) {
  return table.settle(steady(at) + MachineTable::SETTLE, at);
}

TEST(MachineTable, PeriodicBurstsAreNoEventsAnOffScheduleOneIs) {
  MachineTable table;
  const Board board;
  // Appears by a probe's reply, then bursts every 61 s (a 60 s interval and
  // the burst's own second), a little late or early each time.
  EXPECT_EQ(kinds(merge(table, sighting(Channel::reply, "192.0.2.10", "02:00:00:00:00:01"), T0)),
            std::vector{K::appeared});
  const std::vector<std::chrono::milliseconds> jitter{0ms, 150ms, -200ms, 400ms, 0ms, -300ms};
  WallTime at = T0 + 20s;
  for (auto j : jitter) {
    EXPECT_TRUE(board.burst(table, at + j).empty());
    EXPECT_TRUE(settled(table, at + j).empty()) << (at - T0).count();
    at += 61s;
  }
  // A press 25 s after a periodic burst: one event, off schedule, certain
  // (the beacon's uptime went on).
  const WallTime press = at - 61s + 25s;
  EXPECT_TRUE(board.burst(table, press).empty());
  EXPECT_TRUE(table.settle(steady(press) + 500ms, press).empty());  // waits for its beacon
  auto events = settled(table, press);
  ASSERT_EQ(kinds(events), std::vector{K::announced});
  EXPECT_EQ(events[0].cause, Cause::off_schedule);
  EXPECT_TRUE(events[0].cause_certain);
  EXPECT_EQ(events[0].time, press);
  // The press did not move the schedule; a lost periodic burst neither.
  EXPECT_TRUE(board.burst(table, at).empty());
  EXPECT_TRUE(board.burst(table, at + 122s).empty());
  EXPECT_TRUE(settled(table, at + 122s).empty());
  // Without a beacon, it says it cannot tell a start.
  EXPECT_TRUE(board.burst(table, at + 140s, false).empty());
  events = settled(table, at + 140s);
  ASSERT_EQ(kinds(events), std::vector{K::announced});
  EXPECT_FALSE(events[0].cause_certain);
  // A press right behind a periodic burst: ten report lines in 2 s.
  EXPECT_TRUE(board.burst(table, at + 183s).empty());
  EXPECT_TRUE(settled(table, at + 183s).empty());
  EXPECT_TRUE(board.burst(table, at + 244s).empty());
  EXPECT_TRUE(board.burst(table, at + 244s + 1100ms).empty());
  ASSERT_EQ(kinds(settled(table, at + 244s + 1100ms)), std::vector{K::announced});
}

TEST(MachineTable, BurstsReadLateAreJudgedByWhenTheyArrived) {
  // A finder that was not scheduled for 6 s reads two periodic bursts at
  // once, socket by socket: every report line of both, then every beacon of
  // both, each stamped with when it arrived. Nothing happened on the board.
  MachineTable table;
  const Board board;
  WallTime at = T0;
  for (int i = 0; i < 4; ++i, at += 5s) board.burst(table, at);
  EXPECT_TRUE(settled(table, at).empty());
  Sighting report = sighting(Channel::report, "192.0.2.10", board.mac);
  Sighting beacon = sighting(Channel::beacon, "192.0.2.10", board.mac);
  std::vector<FindEvent> events;
  auto add = [&](const std::vector<FindEvent>& more) { events.insert(events.end(), more.begin(), more.end()); };
  for (WallTime burst : {at, at + 5s})
    for (int i = 0; i < 5; ++i) add(merge(table, report, burst + i * 200ms));
  for (WallTime burst : {at, at + 5s})
    for (int i = 0; i < 5; ++i) {
      beacon.uptime_s = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(burst + i * 200ms - board.boot).count());
      add(merge(table, beacon, burst + i * 200ms));
    }
  add(settled(table, at + 5s));
  EXPECT_TRUE(events.empty()) << events.size() << " events, the first " << static_cast<int>(events[0].cause);
}

TEST(MachineTable, ABurstSentSlowlyIsStillOneBurst) {
  // A board that is not scheduled for seconds in the middle of its bursts
  // (a farm on a loaded host): the lines of one burst come 1.5 s and 3 s
  // apart, each beacon with the uptime the burst began with. That is one
  // periodic burst, neither a start nor a schedule of 1.5 s.
  MachineTable table;
  const Board board;
  merge(table, sighting(Channel::reply, "192.0.2.10", board.mac), T0);
  Sighting report = sighting(Channel::report, "192.0.2.10", board.mac);
  Sighting beacon = sighting(Channel::beacon, "192.0.2.10", board.mac);
  std::vector<FindEvent> events;
  auto add = [&](const std::vector<FindEvent>& more) { events.insert(events.end(), more.begin(), more.end()); };
  for (WallTime burst : {T0 + 20s, T0 + 81s, T0 + 142s, T0 + 203s, T0 + 264s}) {
    beacon.uptime_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(burst - board.boot).count());
    WallTime at = burst;
    for (auto gap : {0ms, 200ms, 1500ms, 3000ms, 200ms}) {
      at += gap;
      add(merge(table, report, at));
      add(merge(table, beacon, at));
      add(table.settle(steady(at), at));
    }
    add(settled(table, at));
  }
  EXPECT_TRUE(events.empty()) << events.size() << " events, the first " << static_cast<int>(events[0].cause);
  // The schedule was learnt from the bursts, not from their pieces: a press
  // between two of them is one event, off schedule.
  add(board.burst(table, T0 + 290s));
  add(settled(table, T0 + 290s));
  ASSERT_EQ(kinds(events), std::vector{K::announced});
  EXPECT_EQ(events[0].cause, Cause::off_schedule);
  EXPECT_TRUE(board.burst(table, T0 + 325s).empty());
  EXPECT_TRUE(settled(table, T0 + 325s).empty());
}

TEST(MachineTable, AStartIsToldByTheUptime) {
  MachineTable table;
  Board board;
  WallTime at = T0;
  for (int i = 0; i < 4; ++i, at += 61s) board.burst(table, at);
  EXPECT_TRUE(settled(table, at).empty());
  // It rebooted: its first burst comes 20 s after boot, off the old
  // schedule, and its uptime went back.
  board.boot = at + 10s;
  auto events = board.burst(table, at + 30s);
  events = settled(table, at + 30s);
  ASSERT_EQ(kinds(events), std::vector{K::announced});
  EXPECT_EQ(events[0].cause, Cause::started);
  // The new schedule runs from its start: no further events.
  for (int i = 1; i <= 3; ++i) board.burst(table, at + 30s + i * 61s);
  EXPECT_TRUE(settled(table, at + 30s + 183s).empty());

  // A service restart that kept the uptime moves the schedule: told once,
  // off schedule, and the new schedule is followed quietly after it.
  const WallTime restart = at + 30s + 183s + 20s;
  board.burst(table, restart);
  events = settled(table, restart);
  ASSERT_EQ(kinds(events), std::vector{K::announced});
  EXPECT_EQ(events[0].cause, Cause::off_schedule);
  for (int i = 1; i <= 3; ++i) board.burst(table, restart + i * 61s);
  EXPECT_TRUE(settled(table, restart + 183s).empty());
}

TEST(MachineTable, CadenceIsLearntFromEqualGaps) {
  // A press among the first bursts does not become the period.
  MachineTable table;
  const Board board;
  for (WallTime at : {T0, T0 + 20s, T0 + 61s, T0 + 122s, T0 + 183s}) board.burst(table, at);
  EXPECT_TRUE(settled(table, T0 + 183s).empty());
  board.burst(table, T0 + 200s);
  EXPECT_EQ(kinds(settled(table, T0 + 200s)), std::vector{K::announced});

  // A board that bursts only on demand (interval 0), heard for a while by
  // replies only: its first burst is an event.
  MachineTable quiet;
  merge(quiet, sighting(Channel::reply, "192.0.2.10", "02:00:00:00:00:01"), T0);
  for (int i = 1; i < 10; ++i) merge(quiet, sighting(Channel::reply, "192.0.2.10", "02:00:00:00:00:01"), T0 + i * 30s);
  board.burst(quiet, T0 + 300s);
  EXPECT_EQ(kinds(settled(quiet, T0 + 300s)), std::vector{K::announced});
}

TEST(MachineTable, TheBeaconsHostNameWinsOverTheLabelMadeFromIt) {
  MachineTable table;
  Sighting beacon = sighting(Channel::beacon, "192.0.2.10", "02:00:00:00:00:01");
  beacon.hostname = "rig01.farm.example";
  Sighting mdns = sighting(Channel::mdns, "192.0.2.10", "02:00:00:00:00:01");
  mdns.hostname = "rig01-farm-example";
  mdns.hostname_is_label = true;
  // The label fills a gap until the name comes, then never flips it back.
  merge(table, mdns, T0);
  EXPECT_EQ(table.sorted().front().hostname, "rig01-farm-example");
  auto events = merge(table, beacon, T0 + 1s);
  ASSERT_EQ(events.size(), 1u);  // learnt the real spelling: one change
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(merge(table, mdns, T0 + 2s + i * 200ms).empty()) << i;
    EXPECT_TRUE(merge(table, beacon, T0 + 2s + i * 200ms).empty()) << i;
  }
  EXPECT_EQ(table.sorted().front().hostname, "rig01.farm.example");
  // A renamed machine: the beacon's new name is a change.
  beacon.hostname = "rig02";
  events = merge(table, beacon, T0 + 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].new_value, "rig02");
}

TEST(MachineTable, AgesAreOnTheSteadyClock) {
  MachineTable table;
  const Sighting s = sighting(Channel::beacon, "192.0.2.1", "02:00:00:00:00:01");
  table.merge(s, S0, T0);
  // The wall clock steps an hour forward, then two back: only the steady
  // clock's 2 s count.
  EXPECT_TRUE(table.expire(S0 + 2s, T0 + 1h, 180s).empty());
  EXPECT_TRUE(table.expire(S0 + 179s, T0 - 1h, 180s).empty());
  const auto events = table.expire(S0 + 181s, T0 - 1h, 180s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].silent, 181s);
}

TEST(MachineTable, TenThousandMachinesEachFoundByMacAndAddress) {
  MachineTable table;
  char mac[18], ip[16];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
    std::snprintf(ip, sizeof ip, "10.0.%d.%d", i >> 8, i & 0xff);
    merge(table, sighting(Channel::reply, ip, mac), T0);
  }
  ASSERT_EQ(table.size(), 10000u);
  // Lower case, another channel: the same machines.
  for (int i = 0; i < 10000; i += 997) {
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:%02X", i >> 8, i & 0xff);
    EXPECT_TRUE(merge(table, sighting(Channel::beacon, std::nullopt, mac), T0 + 1s).empty());
    std::snprintf(ip, sizeof ip, "10.0.%d.%d", i >> 8, i & 0xff);
    EXPECT_TRUE(merge(table, sighting(Channel::mdns, ip, std::nullopt), T0 + 1s).empty());
  }
  EXPECT_EQ(table.size(), 10000u);
}

TEST(MachineTable, MachinesUnheardForTheGoneTimeGo) {
  MachineTable table;
  merge(table, sighting(Channel::beacon, "192.0.2.1", "02:00:00:00:00:01"), T0);
  merge(table, sighting(Channel::beacon, "192.0.2.2", "02:00:00:00:00:02"), T0 + 100s);
  EXPECT_TRUE(table.expire(steady(T0 + 179s), T0 + 179s, 180s).empty());
  const auto events = table.expire(steady(T0 + 180s), T0 + 180s, 180s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, K::gone);
  EXPECT_EQ(events[0].machine.ip, "192.0.2.1");
  EXPECT_EQ(table.size(), 1u);
  // Heard again: it appears anew.
  EXPECT_EQ(kinds(merge(table, sighting(Channel::reply, "192.0.2.1", "02:00:00:00:00:01"), T0 + 200s)),
            std::vector{K::appeared});
}

TEST(MachineTable, SortedByAddressNumerically) {
  MachineTable table;
  const char* ips[] = {"192.168.1.2", "10.0.0.10", "not-an-ip", "10.0.0.9", "9.255.255.255", "10.0.0.09"};
  int n = 0;
  for (const char* ip : ips) merge(table, sighting(Channel::beacon, ip, "02:00:00:00:00:0" + std::to_string(n++)), T0);
  std::vector<std::string> got;
  for (const Machine& m : table.sorted()) got.push_back(*m.ip);
  EXPECT_EQ(got, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "192.168.1.2", "10.0.0.09",
                                           "not-an-ip"}));
}

}  // namespace
}  // namespace corvos::find
