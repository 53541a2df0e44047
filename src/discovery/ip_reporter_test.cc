#include "discovery/ip_reporter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/wire.h"
#include "capturing_sink.h"
#include "fake_clock.h"
#include "fixture_root.h"
#include "loopback_socket.h"

namespace corvos {
namespace {

using testing::FakeClock;
using testing::LineSink;
using testing::FixtureRoot;
using testing::LOOPBACK;
using testing::loopback_socket;

struct Received {
  std::string bytes;
  Ipv4Endpoint from;
};

std::vector<Received> drain(UdpSocket& socket, int quiet_ms = 100) {
  std::vector<Received> out;
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) != 1) return out;
    std::array<std::uint8_t, 2048> buffer{};
    auto d = socket.receive_from(buffer);
    if (!d) return out;
    out.push_back({std::string(reinterpret_cast<const char*>(buffer.data()), d.value().length), d.value().peer});
  }
}

// Waits until `socket` has something to read, so a pass does not race the
// loopback delivery.
void wait_readable(UdpSocket& socket) {
  pollfd p{socket.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
}

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    sources.root = root.path();
    sources.getenv = [](const char*) { return std::optional<std::string>(); };
    sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(make_ipv4(192, 168, 1, 20)); };
    ASSERT_TRUE(listener.set_nonblocking());
    ASSERT_TRUE(listener.set_packet_info(true));
    listen_at = listener.local_endpoint().value();
  }

  void serve() {
    serve_ip_reporter(listener, model, ReporterContext{sources, logger, lookup});
  }

  FixtureRoot root;
  IdentitySources sources;
  std::optional<std::string> model = "Antminer S19j Pro";
  UdpSocket listener = loopback_socket();
  UdpSocket client = loopback_socket();
  Ipv4Endpoint listen_at;
  FakeClock clock;
  LineSink sink;
  log::Logger logger{log::LogFilter::from_env_value("trace"), false, clock, sink};
  int lookups = 0;
  std::vector<InterfaceAddress> interfaces{{LOOPBACK, make_ipv4(255, 0, 0, 0), std::nullopt, true}};
  InterfaceLookup lookup = [this]() -> Result<std::vector<InterfaceAddress>> {
    ++lookups;
    return interfaces;
  };
};

TEST_F(ResponderTest, AnswersWithBothRepliesFromTheListeningPortToTheSender) {
  struct Case {
    std::size_t size;
    std::uint64_t request_len;
  };
  const Case cases[] = {{0, 0}, {7, 7}, {512, 512}, {600, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    sink.lines.clear();
    // Any bytes at all, text or not.
    std::string request(c.size, '\xff');
    ASSERT_TRUE(client.send_to(text_bytes(request), listen_at));
    wait_readable(listener);
    serve();

    const std::vector<Received> got = drain(client);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, "ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(got[1].bytes, "Antminer S19j Pro,192.168.1.20,AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(got[0].from, listen_at);
    EXPECT_EQ(got[1].from, listen_at);
    const std::string peer = client.local_endpoint().value().to_string();
    EXPECT_EQ(sink.lines, std::vector<std::string>{"answered IP Reporter discovery request peer=" + peer +
                                                   " request_len=" + std::to_string(c.request_len) +
                                                   " ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF"});
  }
}

TEST_F(ResponderTest, IdlePassLogsNothingAndLooksNothingUp) {
  serve();
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(lookups, 0);
}

TEST_F(ResponderTest, AtMostSixteenRequestsPerPassWithOneInterfaceLookup) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);
  serve();
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 16u);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(drain(client).size(), 32u);

  sink.lines.clear();
  serve();
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 4u);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(drain(client).size(), 8u);
}

TEST_F(ResponderTest, OffLinkSendersAreDroppedAndStillCountAgainstThePass) {
  // Loopback is not in the list, so 127.0.0.1 is an off-link unicast sender.
  interfaces = {{make_ipv4(192, 168, 1, 20), make_ipv4(255, 255, 255, 0), make_ipv4(192, 168, 1, 255), true}};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);
  serve();
  ASSERT_EQ(sink.lines.size(), 16u);
  const std::string peer = client.local_endpoint().value().to_string();
  EXPECT_EQ(sink.lines[0], "dropped IP Reporter request from off-link sender peer=" + peer + " destination=127.0.0.1");
  serve();
  EXPECT_EQ(sink.lines.size(), 20u);
  EXPECT_EQ(sink.count_starting("answered"), 0u);
  EXPECT_TRUE(drain(client).empty());
}

TEST_F(ResponderTest, ReceiveErrorIsLoggedOnceAndTheNextPassReceives) {
  // With IP_RECVERR an unconnected socket reports the ICMP port-unreachable
  // of its own send on the next receive.
  const int on = 1;
  ASSERT_EQ(::setsockopt(listener.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  UdpSocket closed = loopback_socket();
  const Ipv4Endpoint gone = closed.local_endpoint().value();
  closed = loopback_socket();  // the first port is free again: nothing listens there
  ASSERT_TRUE(listener.send_to(text_bytes("x"), gone));
  ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);

  serve();
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0], "IP Reporter discovery receive failed error=Connection refused (os error 111)");
  serve();
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 1u);
}

TEST(RequestAllowed, BroadcastsAndOnLinkSendersOnly) {
  const std::vector<InterfaceAddress> interfaces = {
      {make_ipv4(127, 0, 0, 1), make_ipv4(255, 0, 0, 0), std::nullopt, true},
      {make_ipv4(192, 0, 2, 10), make_ipv4(255, 255, 255, 0), make_ipv4(192, 0, 2, 255), true},
      {make_ipv4(10, 1, 0, 1), make_ipv4(255, 255, 0, 0), make_ipv4(10, 1, 255, 255), false},
  };
  struct Case {
    const char* name;
    std::uint32_t peer;
    std::optional<std::uint32_t> destination;
    bool allowed;
  };
  const Case cases[] = {
      {"on-link unicast", make_ipv4(192, 0, 2, 77), make_ipv4(192, 0, 2, 10), true},
      {"on-link, destination unknown", make_ipv4(192, 0, 2, 77), std::nullopt, true},
      {"the machine itself over loopback", make_ipv4(127, 0, 0, 1), make_ipv4(127, 0, 0, 1), true},
      {"the machine's own broadcast", make_ipv4(192, 0, 2, 10), make_ipv4(255, 255, 255, 255), true},
      {"off-link unicast", make_ipv4(203, 0, 113, 5), make_ipv4(192, 0, 2, 10), false},
      {"off-link, destination unknown", make_ipv4(203, 0, 113, 5), std::nullopt, false},
      {"off-link to the limited broadcast", make_ipv4(203, 0, 113, 5), make_ipv4(255, 255, 255, 255), true},
      {"off-link to the subnet broadcast", make_ipv4(203, 0, 113, 5), make_ipv4(192, 0, 2, 255), true},
      {"off-link to another subnet's broadcast", make_ipv4(203, 0, 113, 5), make_ipv4(198, 51, 100, 255), false},
      {"sender in the subnet of a down interface", make_ipv4(10, 1, 2, 3), make_ipv4(10, 1, 0, 1), false},
      {"neighbouring subnet just outside the mask", make_ipv4(192, 0, 3, 1), make_ipv4(192, 0, 2, 10), false},
      {"multicast destination from off-link", make_ipv4(203, 0, 113, 5), make_ipv4(224, 0, 0, 251), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_allowed({c.peer, 40000}, c.destination, interfaces), c.allowed);
  }
  // Without any interface only the limited broadcast is answered.
  EXPECT_TRUE(request_allowed({make_ipv4(192, 0, 2, 77), 1}, make_ipv4(255, 255, 255, 255), {}));
  EXPECT_FALSE(request_allowed({make_ipv4(127, 0, 0, 1), 1}, make_ipv4(127, 0, 0, 1), {}));
}

TEST(LocalNetworks, IncludesLoopback) {
  auto found = local_ipv4_networks();
  ASSERT_TRUE(found);
  bool loopback = false;
  for (const InterfaceAddress& i : found.value()) {
    if (i.address == LOOPBACK && i.netmask == make_ipv4(255, 0, 0, 0) && i.up) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace corvos
