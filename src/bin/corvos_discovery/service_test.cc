/*
 * Tests the service loop with a fake clock, a fixture root for the identity and button files, and
 * a burst hook. The hook records each burst's start time, logs "(burst)" and takes one second. The
 * tests check when periodic bursts fall, that button bursts leave the schedule alone, and that
 * each pass answers requests and pauses once. They also cover the overflow limit of instant_after
 * and failure at start-up.
 */
#include "bin/corvos_discovery/service.h"

#include <poll.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturing_sink.h"
#include "fake_clock.h"
#include "fixture_root.h"
#include "loopback_socket.h"

namespace corvos {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LineSink;
using testing::FixtureRoot;
using testing::LOOPBACK;
using testing::loopback_socket;

// Counts datagrams until 100 ms pass with nothing new, giving the number of replies or burst
// packets that reached the socket.
std::size_t pending(UdpSocket& socket) {
  std::size_t n = 0;
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) return n;
    std::array<std::uint8_t, 2048> buffer{};
    if (!socket.receive_from(buffer)) return n;
    ++n;
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    sources.root = root.path();
    sources.getenv = [](const char*) { return std::optional<std::string>(); };
    sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(make_ipv4(192, 0, 2, 10)); };
  }

  // A service on a free loopback port whose bursts are recorded: each one
  // notes when it started, takes one second and answers `burst_result`.
  Service start(const Options& options) {
    ServiceEnvironment env{sources, clock, logger};
    // Port 0 on loopback lets the system pick a free port, so tests do not clash with each other
    // or with a running service.
    env.listen = {LOOPBACK, 0};
    env.root = root.path();
    env.burst = [this]() -> Status {
      bursts.push_back(clock.now());
      sink.lines.emplace_back("(burst)");
      // Advancing the clock inside the burst makes "one interval after the burst ended" differ by
      // a second from "after it started", which the deadline checks rely on.
      clock.advance(1s);
      return burst_result;
    };
    auto service = Service::start(options, std::move(env));
    EXPECT_TRUE(service) << service.error().text;
    return std::move(service.value());
  }

  // Passes until the clock has moved on by `span`.
  void run_for(Service& service, std::chrono::nanoseconds span) {
    // Ends only because each pass moves the fake clock through its pause.
    const Clock::Instant until = clock.now() + span;
    while (clock.now() < until) service.run_pass();
  }

  FixtureRoot root;
  IdentitySources sources;
  FakeClock clock;
  LineSink sink;
  log::Logger logger{log::LogFilter::from_env_value("info"), false, clock, sink};
  std::vector<Clock::Instant> bursts;
  Status burst_result;
};

TEST_F(ServiceTest, FirstBurstAtOnceThenOneIntervalAfterTheLastEnded) {
  Options options;
  options.interval = Seconds(60);
  const Clock::Instant t0 = clock.now();
  Service service = start(options);
  EXPECT_EQ(sink.lines.at(0), "listening for Bitmain IP Reporter discovery requests port=14235");

  service.run_pass();
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0], t0);
  // The burst started at t0 and took 1 s, so the next one is due at t0 + 61 s, not t0 + 60 s.
  EXPECT_EQ(service.periodic_deadline(), t0 + 1s + 60s);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>{CYCLE_PAUSE});

  run_for(service, 60s);
  ASSERT_EQ(bursts.size(), 2u);
  // The second burst falls in the first pass at or after t0 + 61 s, so within one pause of it.
  EXPECT_GE(bursts[1], t0 + 61s);
  EXPECT_LT(bursts[1], t0 + 61s + CYCLE_PAUSE);

  // A pass that comes very late sends one burst, not the ones it missed.
  clock.advance(600s);
  // After a 600 s jump, 2 s of passes hold one overdue burst, and the deadline then moves 60 s
  // past that burst instead of stepping through the missed ones.
  run_for(service, 2s);
  EXPECT_EQ(bursts.size(), 3u);
}

TEST_F(ServiceTest, IntervalZeroMeansNoPeriodicBurst) {
  Options options;
  options.interval = Seconds(0);
  Service service = start(options);
  // Interval 0 leaves the deadline empty from the start, so an hour of passes sends nothing.
  EXPECT_FALSE(service.periodic_deadline());
  run_for(service, 3600s);
  EXPECT_TRUE(bursts.empty());
}

TEST_F(ServiceTest, FailedBurstIsLoggedAndStillAdvancesTheDeadline) {
  Options options;
  options.interval = Seconds(30);
  burst_result = Error::message("no socket today");
  const Clock::Instant t0 = clock.now();
  Service service = start(options);
  run_for(service, 40s);
  ASSERT_EQ(bursts.size(), 2u);
  EXPECT_GE(bursts[1], t0 + 31s);
  EXPECT_EQ(sink.lines.at(2), "periodic discovery burst failed error=no socket today");
}

TEST_F(ServiceTest, ButtonBurstLeavesThePeriodicDeadlineAlone) {
  Options options;
  options.interval = Seconds(10);
  options.button_gpio = 17;
  root.write("sys/class/gpio/gpio17/value", "1\n");
  const Clock::Instant t0 = clock.now();
  Service service = start(options);
  EXPECT_EQ(sink.lines.at(1), "watching recovery-button GPIO read-only gpio=17 path=/sys/class/gpio/gpio17/value");

  service.run_pass();  // the periodic burst at once; due again at t0 + 11 s
  const auto deadline = service.periodic_deadline();
  // t0 plus the 1 s burst plus the 10 s interval.
  ASSERT_EQ(deadline, t0 + 11s);
  run_for(service, 4s);
  root.write("sys/class/gpio/gpio17/value", "0\n");  // pressed 5 s before the deadline
  service.run_pass();
  ASSERT_EQ(bursts.size(), 2u);
  // The button burst leaves the deadline untouched, so the next periodic burst still comes at t0 +
  // 11 s.
  EXPECT_EQ(service.periodic_deadline(), deadline);
  EXPECT_EQ(sink.lines.at(sink.lines.size() - 2), "recovery-button edge triggered discovery burst gpio=17");
  EXPECT_EQ(sink.lines.back(), "(burst)");

  while (bursts.size() < 3) service.run_pass();
  EXPECT_GE(bursts[2], *deadline);
  EXPECT_LT(bursts[2], *deadline + CYCLE_PAUSE);
}

TEST_F(ServiceTest, PeriodicBurstComesBeforeTheButtonInOnePass) {
  Options options;
  options.button_gpio = 4;
  // The default interval makes a burst due at once, and the file already reads pressed, so the
  // same pass also triggers the button.
  root.write("sys/class/gpio/gpio4/value", "0");
  Service service = start(options);
  service.run_pass();
  const std::vector<std::string> tail(sink.lines.end() - 3, sink.lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"(burst)", "recovery-button edge triggered discovery burst gpio=4",
                                            "(burst)"}));
}

TEST_F(ServiceTest, LargestIntervalMeansNoFurtherPeriodicBurst) {
  Options options;
  // The largest seconds value cannot be added to now, so after the first burst instant_after gives
  // nothing and no deadline is set.
  options.interval = Seconds(std::numeric_limits<std::uint64_t>::max());
  Service service = start(options);
  run_for(service, 10s);
  EXPECT_EQ(bursts.size(), 1u);
  EXPECT_FALSE(service.periodic_deadline());
}

TEST(InstantAfter, StaysInsideTheClock) {
  using Instant = Clock::Instant;
  const Instant max = Instant::max();
  const Instant min = Instant::min();
  struct Case {
    const char* name;
    Instant now;
    std::uint64_t seconds;
    std::optional<Instant> want;
  };
  // Instants count int64 nanoseconds, so from the minimum instant the room is 2^64 - 1 ns. That
  // makes 18446744073 s the most that fits, and 18446744074 s fails.
  const Case cases[] = {
      {"ordinary", Instant{} + 5s, 60, Instant{} + 65s},
      {"zero", Instant{} + 5s, 0, Instant{} + 5s},
      {"lands exactly on the last instant", max - 1s, 1, max},
      {"one nanosecond too far", max - 1s + 1ns, 1, std::nullopt},
      {"largest interval", Instant{} + 5s, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"from the first instant", min, 1, min + 1s},
      {"from the first instant, beyond the range", min, 18'446'744'074, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instant_after(c.now, Seconds(c.seconds)), c.want);
  }
}

TEST_F(ServiceTest, AnswersRequestsInEveryPassAndEndsItWithThePause) {
  Options options;
  options.interval = Seconds(0);
  Service service = start(options);
  const Ipv4Endpoint listen_at = service.socket().local_endpoint().value();
  UdpSocket client = loopback_socket();
  const std::uint8_t request[] = {'?'};
  ASSERT_TRUE(client.send_to(request, listen_at));
  pollfd p{service.socket().fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);

  service.run_pass();
  EXPECT_EQ(pending(client), 2u);
  EXPECT_EQ(sink.lines.back().rfind("answered IP Reporter discovery request peer=127.0.0.1:", 0), 0u);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>{CYCLE_PAUSE});
}

TEST_F(ServiceTest, RealBurstGoesToTheConfiguredTargets) {
  UdpSocket receiver = loopback_socket();
  const BurstTarget targets[] = {
      {"bitmain", receiver.local_endpoint().value(), BurstPayload::ReporterLine},
  };
  ServiceEnvironment env{sources, clock, logger, targets};
  env.listen = {LOOPBACK, 0};
  auto service = Service::start(Options{}, std::move(env));
  ASSERT_TRUE(service);
  service.value().run_pass();
  EXPECT_EQ(pending(receiver), 5u);
  EXPECT_EQ(sink.lines.back(), "discovery burst sent model=unknown ip=192.0.2.10 mac=AA:BB:CC:DD:EE:FF");
}

TEST_F(ServiceTest, PortAlreadyTakenFailsBeforeAnyBurst) {
  UdpSocket holder = loopback_socket();
  ServiceEnvironment env{sources, clock, logger};
  env.listen = holder.local_endpoint().value();
  env.burst = [this]() -> Status {
    bursts.push_back(clock.now());
    return {};
  };
  auto service = Service::start(Options{}, std::move(env));
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().text, "Address already in use (os error 98)");
  // Start fails at bind, before the listening line is logged and before any burst.
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_TRUE(bursts.empty());
}

}  // namespace
}  // namespace corvos
