/*
 * Drives the IP Reporter responder through real loopback UDP sockets. A client sends datagrams to
 * the listener, wait_readable holds off until they have arrived, serve runs one pass, and drain
 * collects what came back while the line sink holds every logged line. The fixture feeds the pass
 * fixed identity sources, a fake clock, a generous sender budget and an interface lookup that
 * counts its calls and returns whatever the test last put in `interfaces`. Table-driven tests then
 * check the rules the pass rests on: which sender is answered, which datagram is not a request,
 * which source is refused, an interface's broadcast address, and the getifaddrs walks on the real
 * machine.
 */
#include "discovery/ip_reporter.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"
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

// One datagram read back: its payload as text and the endpoint it came from, which tests compare
// with the address a request was sent to.
struct Received {
  std::string bytes;
  Ipv4Endpoint from;
};

// Collects every datagram queued on `socket`, stopping at the first wait of `quiet_ms` with
// nothing to read or at a failed receive; a quiet_ms of 0 takes only what is already queued,
// without waiting.
std::vector<Received> drain(UdpSocket& socket, int quiet_ms = 100) {
  std::vector<Received> out;
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and either ends the drain, so the count of
    // replies rests on the quiet period outlasting loopback delivery.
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
    // Identity sources read below the fixture root, so this file supplies the MAC address the
    // replies carry, where it appears upper-cased.
    root.write("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
    sources.root = root.path();
    // getenv never finds anything, so the environment of the machine running the tests cannot
    // change the identity.
    sources.getenv = [](const char*) { return std::optional<std::string>(); };
    // Every expected reply below carries this probed address.
    sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(make_ipv4(192, 168, 1, 20)); };
    ASSERT_TRUE(listener.set_nonblocking());
    // Packet info lets a receive report the address each datagram was sent to, which the pass
    // needs to tell broadcasts from unicasts and to send the reply from that address.
    ASSERT_TRUE(listener.set_packet_info(true));
    listen_at = listener.local_endpoint().value();
  }

  // One pass over whatever is queued on the listener; tests call it more than once to see how a
  // queue is split between passes.
  void serve() {
    serve_ip_reporter(listener, model, ReporterContext{sources, logger, clock, budget, lookup});
  }

  FixtureRoot root;
  IdentitySources sources;
  std::optional<std::string> model = "Antminer S19j Pro";
  UdpSocket listener = loopback_socket();
  UdpSocket client = loopback_socket();
  Ipv4Endpoint listen_at;
  FakeClock clock;
  // Generous, so the pass rules show alone; the budget has tests of its own.
  SenderBudget budget{BudgetRule{1000, std::chrono::milliseconds(1), std::chrono::milliseconds(0)}};
  LineSink sink;
  // Trace level lets every line the pass logs reach the sink, whose lines tests compare exactly or
  // count by prefix.
  log::Logger logger{log::LogFilter::from_env_value("trace"), false, clock, sink};
  // Counts calls to `lookup`, so tests can show a pass looks the interfaces up once at most, and
  // not at all without requests.
  int lookups = 0;
  std::vector<InterfaceAddress> interfaces{{LOOPBACK, make_ipv4(255, 0, 0, 0), std::nullopt, true}};
  // Captures `this` and returns the list as it stands at call time, so an assignment to
  // `interfaces` in a test takes effect at the next pass.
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
  // Each case pairs a request size with the length the log line shows: sizes 0, 7 and 512 are
  // logged as sent, while a 600-byte request is logged with request_len=512.
  const Case cases[] = {{0, 0}, {7, 7}, {512, 512}, {600, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Cleared per case so the exact comparison below sees only this case's line.
    sink.lines.clear();
    // Any bytes at all, text or not (a third byte with its top bit set
    // would make a DNS response of 12 bytes or more).
    std::string request(c.size, '\x01');
    ASSERT_TRUE(client.send_to(text_bytes(request), listen_at));
    wait_readable(listener);
    serve();

    const std::vector<Received> got = drain(client);
    // Every request gets two replies, the ipmac line first and then the report line with the
    // model.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, "ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(got[1].bytes, "Antminer S19j Pro,192.168.1.20,AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(got[0].from, listen_at);
    EXPECT_EQ(got[1].from, listen_at);
    // The log names the sender by the client's own endpoint.
    const std::string peer = client.local_endpoint().value().to_string();
    EXPECT_EQ(sink.lines, std::vector<std::string>{"answered IP Reporter discovery request peer=" + peer +
                                                   " request_len=" + std::to_string(c.request_len) +
                                                   " ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF"});
  }
}

TEST_F(ResponderTest, FinderQueryGetsTheBeaconAndTheAnnouncement) {
  sources.root = root.path();
  // The hostname feeds the identity, and so the beacon and the label of the announcement.
  root.write("etc/hostname", "rig07\n");
  // Only the exact lower-case query gets the beacon and announcement; with a newline or in upper
  // case it is answered like any other request, with the ipmac line first.
  for (const std::string query : {"corvos-find", "corvos-find\n", "CORVOS-FIND"}) {
    SCOPED_TRACE(query);
    ASSERT_TRUE(client.send_to(text_bytes(query), listen_at));
    wait_readable(listener);
    serve();
    const std::vector<Received> got = drain(client);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, listen_at);
    EXPECT_EQ(got[1].from, listen_at);
    // Built from the same model and sources, with the same unadvanced fake clock, so the expected
    // bytes match what the pass sent.
    const DeviceIdentity identity = gather_identity(model, sources);
    if (query == "corvos-find") {
      EXPECT_EQ(got[0].bytes, render_beacon(identity, clock));
      const Bytes announcement = build_mdns_announcement(identity, DEFAULT_API_PORT);
      EXPECT_EQ(got[1].bytes, std::string(announcement.begin(), announcement.end()));
      // Neither is a request to another board.
      EXPECT_EQ(not_a_request({LOOPBACK, IP_REPORTER_PORT}, got[0].bytes), "beacon");
      EXPECT_EQ(not_a_request({LOOPBACK, IP_REPORTER_PORT}, got[1].bytes), "DNS response");
    } else {
      EXPECT_EQ(got[0].bytes, "ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF");
    }
  }
}

TEST_F(ResponderTest, RequestsBeyondTheBudgetAreDismissedWithPeerAndReason) {
  // The default budget replaces the fixture's generous one. Of 12 requests from one sender, the
  // counts below show 8 answered, the ninth dismissed as budget spent and the last 3 as overdrawn,
  // giving 8 × 2 = 16 replies.
  budget = SenderBudget{};
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);
  serve();
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 8u);
  const std::string peer = client.local_endpoint().value().to_string();
  const std::string prefix = "dismissed IP Reporter request over the sender's budget peer=" + peer;
  EXPECT_EQ(sink.count_starting(prefix + " reason=budget spent"), 1u);
  EXPECT_EQ(sink.count_starting(prefix + " reason=overdrawn, not yet quiet"), 3u);
  EXPECT_EQ(drain(client).size(), 16u);
}

TEST_F(ResponderTest, IdlePassLogsNothingAndLooksNothingUp) {
  // With an empty queue the pass neither logs nor looks up the interfaces, which shows the lookup
  // happens only once a request has been read.
  serve();
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(lookups, 0);
}

TEST_F(ResponderTest, AtMostSixteenRequestsPerPassWithOneInterfaceLookup) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);
  serve();
  // Of 20 queued requests, 16 are answered in this pass with 32 replies and one lookup; the next
  // pass answers the other 4 with a lookup of its own, so lookups reaches 2 and 8 replies come
  // back.
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 16u);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(drain(client).size(), 32u);

  sink.lines.clear();
  serve();
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 4u);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(drain(client).size(), 8u);
}

// What a queue of datagrams comes to, pass by pass: only answered requests
// count toward the 16 of a pass, and a pass reads at most 1,024 datagrams.
TEST_F(ResponderTest, PassRules) {
  // Room for the longest queue below: past net.core.rmem_max, which needs
  // CAP_NET_ADMIN; without it, the case of the read bound is skipped.
  const int room = 4 << 20;
  const bool roomy = ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0;
  if (!roomy) {
    // Without the capability the plain option, capped by net.core.rmem_max, must still succeed.
    ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
  }
  // Only 127.0.0.1 is on-link: 127.0.0.2 is an off-link unicast sender.
  interfaces = {{LOOPBACK, make_ipv4(255, 255, 255, 255), std::nullopt, true}};
  UdpSocket off_link = UdpSocket::open().value();
  ASSERT_TRUE(off_link.bind({make_ipv4(127, 0, 0, 2), 0}));

  // The three shapes a board's own replies take; each is ignored rather than answered and does not
  // count toward a pass's 16.
  const std::string report = "Antminer S19,192.168.1.21,AA:BB:CC:DD:EE:01";
  const std::string ipmac = "ipmac:192.168.1.21,AA:BB:CC:DD:EE:01";
  const std::string stock = "192.168.1.21,AA:BB:CC:DD:EE:01";
  // `count` copies of `content`, sent from the client when on_link is set and from the off-link
  // socket otherwise.
  struct Send {
    bool on_link;
    std::string content;
    int count;
  };
  // `answered` and `ignored` hold one count per pass, and the number of passes run is the length
  // of `answered`.
  struct Case {
    const char* name;
    std::vector<Send> queue;
    std::vector<std::size_t> answered;  // per pass
    std::vector<std::size_t> ignored;   // per pass
  };
  // Worked through: the flood case queues 1,100 reports and one request, so pass one reads 1,024
  // reports and answers none, and pass two reads the other 76 and the request. In the last case,
  // 600 m's followed by a stock line are known as a report by their end, while 600 m's alone are a
  // request.
  const Case cases[] = {
      {"twenty requests", {{true, "x", 20}}, {16, 4}, {0, 0}},
      {"announcements do not count", {{true, report, 20}, {true, "x", 20}}, {16, 4}, {20, 0}},
      {"nor replies and stock lines", {{true, ipmac, 5}, {true, stock, 5}, {true, "x", 17}}, {16, 1}, {10, 0}},
      {"nor off-link unicasts", {{false, "x", 10}, {true, "x", 20}}, {16, 4}, {10, 0}},
      {"a flood of announcements ends the pass after 1,024 reads",
       {{true, report, 1100}, {true, "x", 1}}, {0, 1}, {1024, 76}},
      {"near misses are requests",
       {{true, "Antminer S19,192.168.1.21", 1}, {true, report + "\n", 1},
        {true, "Antminer S19,192.168.1.256,AA:BB:CC:DD:EE:01", 1}, {true, "ipmac", 1}},
       {4},
       {0}},
      {"a report line longer than the request is known by its end",
       {{true, std::string(600, 'm') + "," + stock, 1}, {true, std::string(600, 'm'), 1}}, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the flood case reaches the read bound in its first pass, and only it needs the forced
    // buffer size.
    if (!roomy && c.ignored[0] == MAX_DATAGRAMS_PER_PASS) {
      std::printf("skipped without CAP_NET_ADMIN: %s\n", c.name);
      continue;
    }
    for (const Send& send : c.queue) {
      for (int i = 0; i < send.count; ++i) {
        ASSERT_TRUE((send.on_link ? client : off_link).send_to(text_bytes(send.content), listen_at));
      }
    }
    // One wait is enough, since every later pass finds its datagrams already queued.
    wait_readable(listener);
    std::size_t total_answered = 0;
    for (std::size_t pass = 0; pass < c.answered.size(); ++pass) {
      SCOPED_TRACE(pass);
      sink.lines.clear();
      serve();
      EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), c.answered[pass]);
      // Off-link drops are counted with the non-requests, as both are read but not answered.
      EXPECT_EQ(sink.count_starting("ignored IP Reporter datagram that is not a request") +
                    sink.count_starting("dropped IP Reporter request from off-link sender"),
                c.ignored[pass]);
      total_answered += c.answered[pass];
    }
    // One more pass must log nothing, which shows the listed passes left no datagram behind to
    // spill into the next case.
    sink.lines.clear();
    serve();
    EXPECT_TRUE(sink.lines.empty()) << "left in the queue: " << sink.lines.size();
    EXPECT_EQ(drain(client).size(), 2 * total_answered);
    // The earlier drain already waited for quiet, so this one only looks at what is queued, which
    // must be nothing since off-link requests get no reply.
    EXPECT_TRUE(drain(off_link, 0).empty());
  }
}

TEST_F(ResponderTest, IgnoredDatagramsAreLoggedWithPeerAndReason) {
  ASSERT_TRUE(client.send_to(text_bytes("ipmac:1.2.3.4,AA:BB:CC:DD:EE:FF"), listen_at));
  ASSERT_TRUE(client.send_to(text_bytes("Antminer S19,1.2.3.4,AA:BB:CC:DD:EE:FF"), listen_at));
  ASSERT_TRUE(client.send_to(text_bytes("1.2.3.4,AA:BB:CC:DD:EE:FF"), listen_at));
  wait_readable(listener);
  serve();
  const std::string peer = client.local_endpoint().value().to_string();
  const std::string prefix = "ignored IP Reporter datagram that is not a request peer=" + peer;
  // Lines come in the order the datagrams were sent, each with its reason.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{prefix + " reason=ipmac reply", prefix + " reason=report line",
                                                  prefix + " reason=stock announcement"}));
  EXPECT_EQ(lookups, 0) << "looked the interfaces up for a pass without requests";
}

TEST_F(ResponderTest, ReplyLeavesFromTheAddressTheRequestWasSentTo) {
  // Bound to every address, as the service's socket is; 127.0.0.2 is one of
  // the machine's (all of 127/8 is local), and the client's socket is
  // connected to it, so it sees only datagrams from there.
  UdpSocket any = UdpSocket::open().value();
  ASSERT_TRUE(any.bind({0, 0}));
  ASSERT_TRUE(any.set_nonblocking());
  ASSERT_TRUE(any.set_packet_info(true));
  // The same port as `any`, at a second loopback address.
  const Ipv4Endpoint secondary{make_ipv4(127, 0, 0, 2), any.local_endpoint().value().port};
  // Both addresses are listed as up, so the client is on-link whichever address it came from.
  interfaces = {{LOOPBACK, make_ipv4(255, 0, 0, 0), std::nullopt, true},
                {secondary.address, make_ipv4(255, 0, 0, 0), std::nullopt, true}};
  ASSERT_TRUE(client.connect(secondary));
  ASSERT_TRUE(client.send_to(text_bytes("x"), secondary));
  wait_readable(any);
  serve_ip_reporter(any, model, ReporterContext{sources, logger, clock, budget, lookup});
  const std::vector<Received> got = drain(client);
  ASSERT_EQ(got.size(), 2u);
  // The connected client drops datagrams from any other source, so two replies arrive only if both
  // left from 127.0.0.2.
  EXPECT_EQ(got[0].from, secondary);
  EXPECT_EQ(got[1].from, secondary);
}

TEST_F(ResponderTest, ReceiveErrorIsLoggedOnceAndTheNextPassReceives) {
  // With IP_RECVERR an unconnected socket reports the ICMP port-unreachable
  // of its own send on the next receive.
  const int on = 1;
  ASSERT_EQ(::setsockopt(listener.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  UdpSocket closed = loopback_socket();
  const Ipv4Endpoint gone = closed.local_endpoint().value();
  closed = loopback_socket();  // the first port is free again: nothing listens there
  // This send to the freed port brings back an ICMP port-unreachable, queued on the listener as an
  // error ahead of the real request sent next.
  ASSERT_TRUE(listener.send_to(text_bytes("x"), gone));
  ASSERT_TRUE(client.send_to(text_bytes("x"), listen_at));
  wait_readable(listener);

  serve();
  // The first pass logs only the error, so the failed receive ends the pass before the request
  // behind it is read.
  ASSERT_EQ(sink.lines.size(), 1u);
  // 111 is ECONNREFUSED as Linux numbers it.
  EXPECT_EQ(sink.lines[0], "IP Reporter discovery receive failed error=Connection refused (os error 111)");
  serve();
  // The next pass reads and answers the request that waited behind the error.
  EXPECT_EQ(sink.count_starting("answered IP Reporter discovery request"), 1u);
}

TEST(RequestAllowed, BroadcastsAndOnLinkSendersOnly) {
  // Loopback, a /24 with a broadcast address, and a /16 whose interface is down; the fields are
  // address, netmask, broadcast and up.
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
  // An address that reads back as its own broadcast address is still a
  // unicast destination, for every interface's address.
  const std::vector<InterfaceAddress> without_brd = {
      {make_ipv4(10, 77, 0, 2), make_ipv4(255, 255, 255, 0), make_ipv4(10, 77, 0, 2), true},
      {make_ipv4(192, 0, 2, 10), make_ipv4(255, 255, 255, 0), make_ipv4(10, 77, 0, 3), true},
  };
  EXPECT_FALSE(request_allowed({make_ipv4(203, 0, 113, 5), 1}, make_ipv4(10, 77, 0, 2), without_brd));
  EXPECT_TRUE(request_allowed({make_ipv4(203, 0, 113, 5), 1}, make_ipv4(10, 77, 0, 3), without_brd));
  // Without any interface only the limited broadcast is answered.
  EXPECT_TRUE(request_allowed({make_ipv4(192, 0, 2, 77), 1}, make_ipv4(255, 255, 255, 255), {}));
  EXPECT_FALSE(request_allowed({make_ipv4(127, 0, 0, 1), 1}, make_ipv4(127, 0, 0, 1), {}));
}

TEST(NotARequest, WellKnownPortsAndTheProtocolsOwnMessages) {
  struct Case {
    std::uint16_t port;
    std::string content;
    std::optional<std::string_view> reason;
  };
  const std::string report = "Antminer S19,10.0.0.1,AA:BB:CC:DD:EE:FF";
  // Read from the table: source ports 1 to 1023 are refused before the content is looked at, but
  // port 0 is not; a trailing or leading space makes a datagram a request again, and a DNS header
  // needs all 12 bytes and the response flag.
  const Case cases[] = {
      {0, "x", std::nullopt},  // the replies fail and are logged
      {1, "x", "well-known source port"},
      {53, "", "well-known source port"},
      {1023, "x", "well-known source port"},
      {1023, report, "well-known source port"},
      {1024, "x", std::nullopt},
      {14235, "x", std::nullopt},
      {65535, "x", std::nullopt},
      {40000, "ipmac:10.0.0.1,AA:BB:CC:DD:EE:FF", "ipmac reply"},
      {0, "ipmac:", "ipmac reply"},
      {40000, report, "report line"},
      {40000, ",0.0.0.0,00:00:00:00:00:00", "report line"},
      {40000, "10.0.0.1,AA:BB:CC:DD:EE:FF", "stock announcement"},
      {40000, report + " ", std::nullopt},
      {40000, "{\"ip\":\"10.0.0.1\"}", "beacon"},
      {40000, "{", "beacon"},
      {40000, " {", std::nullopt},
      // A DNS header with QR set: a NOTIMP, an mDNS announcement.
      {8600, std::string("\x12\x34\x84\x04\0\0\0\0\0\0\0\0", 12), "DNS response"},
      {40000, std::string("\0\0\x80\0\0\0\0\0\0\0\0\0extra", 17), "DNS response"},
      {40000, std::string("\0\0\x80\0\0\0\0\0\0\0\0", 11), std::nullopt},  // too short
      {40000, std::string("\x12\x34\x01\0\0\x01\0\0\0\0\0\0", 12), std::nullopt},  // a query
      {40000, "corvos-find", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.content);
    EXPECT_EQ(not_a_request({make_ipv4(192, 0, 2, 7), c.port}, c.content), c.reason);
  }
}

TEST(UnsafeSender, SourcesThatCannotBeAnsweredSafely) {
  struct Case {
    std::uint32_t address;
    std::optional<unsigned> arrival;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {make_ipv4(0, 0, 0, 0), 2, "unspecified source"},
      {make_ipv4(0, 0, 0, 0), 1, "unspecified source"},
      {make_ipv4(0, 255, 1, 2), 2, "unspecified source"},
      {make_ipv4(127, 0, 0, 1), 2, "loopback source from the network"},
      {make_ipv4(127, 9, 9, 9), std::nullopt, "loopback source from the network"},
      {make_ipv4(127, 0, 0, 1), 1, std::nullopt},  // the machine itself
      {make_ipv4(224, 0, 0, 251), 2, "multicast source"},
      {make_ipv4(239, 255, 255, 250), 2, "multicast source"},
      {make_ipv4(255, 255, 255, 255), 2, "broadcast source"},
      {make_ipv4(1, 0, 0, 0), 2, std::nullopt},
      {make_ipv4(126, 255, 255, 255), 2, std::nullopt},
      {make_ipv4(128, 0, 0, 0), 2, std::nullopt},
      {make_ipv4(223, 255, 255, 255), 2, std::nullopt},
      {make_ipv4(192, 0, 2, 255), 2, std::nullopt},  // a subnet's broadcast: sending there needs SO_BROADCAST
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_ipv4(c.address));
    EXPECT_EQ(unsafe_sender({c.address, 40000}, c.arrival), c.reason);
  }
}

TEST(BroadcastAddress, NeverTheAddressItself) {
  const std::uint32_t address = make_ipv4(10, 77, 0, 2);
  struct Case {
    const char* name;
    std::uint32_t netmask;
    bool capable;
    std::optional<std::uint32_t> reported;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"configured", make_ipv4(255, 255, 255, 0), true, make_ipv4(10, 77, 0, 255), make_ipv4(10, 77, 0, 255)},
      {"configured elsewhere", make_ipv4(255, 255, 255, 0), true, make_ipv4(10, 77, 0, 127), make_ipv4(10, 77, 0, 127)},
      {"none: the address itself", make_ipv4(255, 255, 255, 0), true, address, make_ipv4(10, 77, 0, 255)},
      {"none: zero", make_ipv4(255, 255, 0, 0), true, 0u, make_ipv4(10, 77, 255, 255)},
      {"none: absent", make_ipv4(255, 255, 255, 252), true, std::nullopt, make_ipv4(10, 77, 0, 3)},
      {"/31 has none", make_ipv4(255, 255, 255, 254), true, address, std::nullopt},
      {"/32 has none", make_ipv4(255, 255, 255, 255), true, address, std::nullopt},
      {"point-to-point peer", make_ipv4(255, 255, 255, 0), false, make_ipv4(10, 77, 0, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(broadcast_address(address, c.netmask, c.capable, c.reported), c.want);
  }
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

TEST(LocalNetworks, NamedInterfacesAreTheSameAddresses) {
  auto networks = local_ipv4_networks();
  auto named = local_ipv4_interfaces();
  ASSERT_TRUE(networks);
  ASSERT_TRUE(named);
  // Both walks list the same addresses in the same order, so they are compared index by index.
  ASSERT_EQ(named.value().size(), networks.value().size());
  for (std::size_t i = 0; i < named.value().size(); ++i) {
    const NamedInterfaceAddress& n = named.value()[i];
    const InterfaceAddress& plain = networks.value()[i];
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.address, plain.address);
    EXPECT_EQ(n.broadcast, plain.broadcast);
    EXPECT_EQ(n.index, ::if_nametoindex(n.name.c_str()));
    EXPECT_NE(n.index, 0u);
    // Ties the loopback flag to the Linux name of the loopback interface.
    EXPECT_EQ(n.loopback, n.name == "lo");
  }
}

}  // namespace
}  // namespace corvos
