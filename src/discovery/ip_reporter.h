// The IP Reporter responder: answers the discovery requests that wait on the
// listening socket, at most MAX_REQUESTS_PER_PASS of them per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/udp_socket.h"
#include "discovery/local_networks.h"
#include "discovery/sender_budget.h"
#include "discovery/wire.h"
#include "identity/device_identity.h"
#include "logging/logger.h"

namespace corvos {

// Looks the machine's interfaces up; the responder asks once per pass, and
// only in a pass that received something.
using InterfaceLookup = std::function<Result<std::vector<InterfaceAddress>>()>;

// What the responder reads and where it reports. Everything it refers to
// must outlive the call.
struct ReporterContext {
  const IdentitySources& sources;
  log::Logger& logger;
  Clock& clock;           // the budget's time and the beacon's "ts"
  SenderBudget& budget;   // kept from pass to pass
  InterfaceLookup interfaces = {};  // empty: local_ipv4_networks()
  std::uint16_t api_port = DEFAULT_API_PORT;  // for the announcement a query gets
};

// One pass over `socket` (non-blocking, with set_packet_info on). Each
// datagram that is a request, was broadcast or came from a directly
// connected subnet, and is within its sender's budget, is answered from
// `socket` to the sender's address and port, and logged as answered:
// corvos-find's query (FINDER_QUERY) with the JSON beacon and then the mDNS
// announcement, any other request with "ipmac:<ip>,<mac>" and then the
// reporter line. A datagram that is not a request (see not_a_request and
// unsafe_sender), an off-link unicast and a request beyond its sender's
// budget are dismissed with a DEBUG event. Only answered requests
// count toward MAX_REQUESTS_PER_PASS; the pass also ends when nothing more
// waits, after a receive failure (logged) or after MAX_DATAGRAMS_PER_PASS
// datagrams read in all. If the interfaces cannot be looked up, only
// requests sent to 255.255.255.255 are answered.
//
// A reply to a request sent to one of the machine's own addresses leaves
// from that address, so that a client whose socket is connected to it sees
// the reply; the reply to a broadcast leaves from the address the kernel
// picks for the route back to the sender.
void serve_ip_reporter(UdpSocket& socket, const std::optional<std::string>& model,
                       const ReporterContext& context);

// Why a datagram from `peer` holding `content` is not a request, as the
// reason text of its DEBUG event; nothing when it is a request. A datagram
// is not a request when it comes from a well-known port (1 to 1023: the
// services there answer what they receive, so a request forged in their name
// would start an exchange without end) or when it is a reply or an
// announcement of this protocol (see is_reporter_message), a JSON beacon
// (first byte "{") or a DNS response (12 bytes or more, the QR bit set),
// which answering would turn into a loop between boards or with a DNS
// server. Port 0 is a request.
std::optional<std::string_view> not_a_request(const Ipv4Endpoint& peer, std::string_view content);

// Why a datagram from `peer` cannot be answered safely, whatever it holds;
// nothing when it can. A source in 0.0.0.0/8 (a reply to 0.0.0.0 reaches
// the machine's own services on loopback), a loopback source that did not
// arrive on the loopback interface (`arrival` is the interface index), a
// multicast source and the limited broadcast are not requests.
std::optional<std::string_view> unsafe_sender(const Ipv4Endpoint& peer, std::optional<unsigned> arrival);

// The first reply: "ipmac:", the address, a comma and the MAC.
std::string ipmac_line(const DeviceIdentity& identity);

}  // namespace corvos
