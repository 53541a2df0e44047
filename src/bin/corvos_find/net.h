// The finder's sockets: listeners that share their ports with other
// programs, and the probe socket.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "base/udp_socket.h"
#include "discovery/local_networks.h"

namespace corvos::find {

inline constexpr std::uint32_t MDNS_GROUP = make_ipv4(224, 0, 0, 251);

// A non-blocking socket bound to 0.0.0.0:port with SO_REUSEADDR and
// SO_REUSEPORT, so that avahi, the vendor's tool or a board's own daemon
// (when it allows sharing) can listen beside it. Asks for each datagram's
// interface, and for a receive buffer large enough for a farm's bursts.
Result<UdpSocket> open_listener(std::uint16_t port);

// Joins 224.0.0.251 on one interface.
Status join_mdns_group(UdpSocket& socket, const NamedInterfaceAddress& interface);

// A non-blocking socket on an ephemeral port with broadcast permitted.
Result<UdpSocket> open_probe_socket();

}  // namespace corvos::find
