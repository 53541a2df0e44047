// The IP Reporter responder: answers the discovery requests that wait on the
// listening socket, at most MAX_REQUESTS_PER_PASS of them per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_socket.h"
#include "discovery/local_networks.h"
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
  InterfaceLookup interfaces = {};  // empty: local_ipv4_networks()
};

// One pass over `socket` (non-blocking, with set_packet_info on). Each
// request that was broadcast or came from a directly connected subnet is
// answered from `socket` with "ipmac:<ip>,<mac>" and then the reporter line,
// both to the sender's address and port, and logged as answered; any other
// request is dropped with a DEBUG event. Both kinds count toward the pass's
// limit. The pass ends when nothing more waits, after a receive failure
// (logged) or after MAX_REQUESTS_PER_PASS datagrams. If the interfaces cannot
// be looked up, only requests sent to 255.255.255.255 are answered.
void serve_ip_reporter(UdpSocket& socket, const std::optional<std::string>& model,
                       const ReporterContext& context);

// The first reply: "ipmac:", the address, a comma and the MAC.
std::string ipmac_line(const DeviceIdentity& identity);

}  // namespace corvos
