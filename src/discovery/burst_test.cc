#include "discovery/burst.h"

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"
#include "capturing_sink.h"
#include "fake_clock.h"
#include "fixture_root.h"

namespace corvos {
namespace {

using testing::FakeClock;
using testing::LineSink;
using testing::FixtureRoot;

// A clock that runs a hook on every pause, so a test can change the machine
// while a burst is under way.
class HookedClock final : public Clock {
 public:
  Instant now() const override { return fake.now(); }
  WallTime wall_now() const override { return fake.wall_now(); }
  // The pause is recorded on the fake clock first, then the hook runs, so a test's change to the
  // machine lands between send cycles.
  void sleep_for(std::chrono::nanoseconds d) override {
    fake.sleep_for(d);
    if (on_sleep) on_sleep();
  }
  FakeClock fake;
  std::function<void()> on_sleep;
};

struct Received {
  std::string bytes;
  Ipv4Endpoint from;
};

// Everything that reaches `socket` until it stays quiet for 200 ms.
std::vector<Received> drain(UdpSocket& socket) {
  std::vector<Received> out;
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    // Ends once nothing arrives within 200 ms or poll fails. The test's result is whatever came in
    // before that.
    if (::poll(&p, 1, 200) != 1) return out;
    std::array<std::uint8_t, 2048> buffer{};
    auto d = socket.receive_from(buffer);
    if (!d) return out;
    // Only the received length is copied out of the buffer.
    out.push_back({std::string(reinterpret_cast<const char*>(buffer.data()), d.value().length), d.value().peer});
  }
}

class BurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:01\n");
    sources.root = root.path();
    sources.getenv = [](const char*) { return std::optional<std::string>(); };
    sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(make_ipv4(192, 0, 2, 10)); };
    options.model = "Antminer S19j Pro";
    options.api_port = 4028;
    auto s = UdpSocket::open();
    ASSERT_TRUE(s);
    receiver.emplace(std::move(s.value()));
    // Port 0 lets the kernel pick a free port; the chosen port is read back for the targets.
    ASSERT_TRUE(receiver->bind({make_ipv4(127, 0, 0, 1), 0}));
    port = receiver->local_endpoint().value().port;
  }

  Ipv4Endpoint to_receiver() const { return {make_ipv4(127, 0, 0, 1), port}; }

  FixtureRoot root;
  IdentitySources sources;
  Options options;
  std::optional<UdpSocket> receiver;
  std::uint16_t port = 0;
  HookedClock clock;
  LineSink sink;
  // Trace level lets every event reach the sink, so tests can count lines.
  log::Logger logger{log::LogFilter::from_env_value("trace"), false, clock, sink};
};

TEST_F(BurstTest, FiveCyclesOfTheSameBytesFromOneSocketThenOneEvent) {
  // The expected payloads come from the same snapshot and wall time the
  // burst starts with.
  const DeviceIdentity identity = gather_identity(options.model, sources);
  const std::string line = reporter_line(identity);
  const std::string beacon = render_beacon(identity, clock);
  const Bytes mdns = build_mdns_announcement(identity, options.api_port);
  const std::string announcement(mdns.begin(), mdns.end());

  // Change the machine and let time pass during the burst: the five cycles
  // must still carry the bytes built at its start.
  clock.on_sleep = [&] { root.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:02\n"); };

  const BurstTarget targets[] = {
      {"bitmain", to_receiver(), BurstPayload::ReporterLine},
      {"corv", to_receiver(), BurstPayload::Beacon},
      {"mdns", to_receiver(), BurstPayload::MdnsAnnouncement},
  };
  ASSERT_TRUE(send_discovery_burst(options, BurstContext{sources, clock, logger, targets}));

  const std::vector<Received> got = drain(*receiver);
  // 15 is 5 cycles times 3 targets; i % 3 picks the payload in target order.
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& want = i % 3 == 0 ? line : i % 3 == 1 ? beacon : announcement;
    EXPECT_EQ(got[i].bytes, want);
    // Every datagram leaves from the same source port, so all of them went out through one socket.
    EXPECT_EQ(got[i].from.port, got[0].from.port);
  }
  // The sending socket was bound to port 0, so the kernel gave it some port rather than the mDNS
  // one.
  EXPECT_NE(got[0].from.port, MDNS_PORT);
  // The reporter line is model, address and MAC, with the MAC in upper case.
  EXPECT_EQ(line, "Antminer S19j Pro,192.0.2.10,AA:BB:CC:DD:EE:01");

  // Five pauses, one after each cycle, the last one included.
  const std::vector<std::chrono::nanoseconds> pauses(5, CYCLE_PAUSE);
  EXPECT_EQ(clock.fake.sleeps, pauses);
  EXPECT_EQ(sink.lines,
            std::vector<std::string>{"discovery burst sent model=Antminer S19j Pro ip=192.0.2.10 mac=AA:BB:CC:DD:EE:01"});
}

// Without an IPv4 address each datagram goes out of each interface named
// (here loopback, twice), in the same order and with the same bytes.
TEST_F(BurstTest, WithoutAnAddressEachDatagramGoesOutOfEachInterface) {
  const BurstTarget targets[] = {
      {"bitmain", to_receiver(), BurstPayload::ReporterLine},
      {"corv", to_receiver(), BurstPayload::Beacon},
      {"mdns", to_receiver(), BurstPayload::MdnsAnnouncement},
  };
  // With no probed address the identity carries 0.0.0.0.
  sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(); };
  const DeviceIdentity identity = gather_identity(options.model, sources);
  const std::string line = reporter_line(identity);
  EXPECT_EQ(line, "Antminer S19j Pro,0.0.0.0,AA:BB:CC:DD:EE:01");
  BurstContext context{sources, clock, logger, targets};
  int lookups = 0;
  // Names loopback (index 1) twice, so each datagram is sent twice, and counts how often the
  // lookup runs.
  context.interfaces = [&]() -> Result<std::vector<unsigned>> {
    ++lookups;
    return std::vector<unsigned>{1, 1};
  };
  ASSERT_TRUE(send_discovery_burst(options, context));
  // The interfaces are looked up once per burst, not once per cycle or per target.
  EXPECT_EQ(lookups, 1);
  const std::vector<Received> got = drain(*receiver);
  // 30 is 5 cycles times 3 targets times 2 interfaces. Within each group of 6, the two copies of a
  // payload are adjacent.
  ASSERT_EQ(got.size(), 30u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Each datagram twice: line, line, beacon, beacon, announcement, ...
    EXPECT_EQ(got[i].bytes == line, i % 6 < 2);
    EXPECT_EQ(got[i].bytes.front() == '{', i % 6 == 2 || i % 6 == 3);
    EXPECT_EQ(got[i].from.port, got[0].from.port);
  }
}

TEST_F(BurstTest, FailedSendsAreLoggedAndTheBurstGoesOn) {
  // Port 0 is refused by the kernel (EINVAL) for every send.
  const Ipv4Endpoint refused{make_ipv4(127, 0, 0, 1), 0};
  const BurstTarget targets[] = {
      {"bitmain", refused, BurstPayload::ReporterLine},
      {"corv", refused, BurstPayload::Beacon},
      {"mdns", refused, BurstPayload::MdnsAnnouncement},
  };
  ASSERT_TRUE(send_discovery_burst(options, BurstContext{sources, clock, logger, targets}));

  // 16 lines: one failure for each of the 15 sends, then the closing event.
  ASSERT_EQ(sink.lines.size(), 16u);
  const char* labels[] = {"bitmain", "corv", "mdns"};
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(sink.lines[i], std::string("discovery packet send failed target=\"") + labels[i % 3] +
                                 "\" error=Invalid argument (os error 22)");
  }
  EXPECT_EQ(sink.lines[15], "discovery burst sent model=Antminer S19j Pro ip=192.0.2.10 mac=AA:BB:CC:DD:EE:01");
  // Failed sends still take every pause.
  EXPECT_EQ(clock.fake.sleeps.size(), 5u);
}

TEST_F(BurstTest, OneFailingTargetDoesNotStopTheOthers) {
  const BurstTarget targets[] = {
      {"bitmain", to_receiver(), BurstPayload::ReporterLine},
      {"corv", to_receiver(), BurstPayload::Beacon},
      {"mdns", {make_ipv4(127, 0, 0, 1), 0}, BurstPayload::MdnsAnnouncement},
  };
  ASSERT_TRUE(send_discovery_burst(options, BurstContext{sources, clock, logger, targets}));

  const std::vector<Received> got = drain(*receiver);
  // 10 is 5 cycles times the 2 reachable targets; the beacon (starting with "{") lands at every
  // odd position.
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes.front() == '{', i % 2 == 1) << i;
  // Five logged failures of the mDNS target plus the closing event.
  EXPECT_EQ(sink.lines.size(), 6u);
  EXPECT_EQ(sink.lines.back().rfind("discovery burst sent ", 0), 0u);
}

}  // namespace
}  // namespace corvos
