// The finder's sockets: listeners that share their ports with other
// programs, and the probe socket.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/udp_socket.h"
#include "discovery/local_networks.h"

namespace corvos::find {

inline constexpr std::uint32_t MDNS_GROUP = make_ipv4(224, 0, 0, 251);

// A non-blocking socket bound to `address`:port with SO_REUSEADDR and
// SO_REUSEPORT, so that avahi, the vendor's tool or a board's own daemon
// (when it allows sharing) can listen beside it. Asks for each datagram's
// interface, and for a receive buffer large enough for a farm's bursts.
// The mDNS listener is bound to 224.0.0.251: bound to 0.0.0.0 with
// SO_REUSEPORT, the newest socket takes every unicast datagram to 5353 away
// from avahi; bound to the group, it gets only what was sent to the group.
Result<UdpSocket> open_listener(std::uint16_t port, std::uint32_t address = 0);

// Joins 224.0.0.251 on one interface.
Status join_mdns_group(UdpSocket& socket, const NamedInterfaceAddress& interface);

// A non-blocking socket on an ephemeral port with broadcast permitted, and
// the largest receive queue the kernel grants: a farm's answers to one
// query (two datagrams per board) all come back to it within a second.
Result<UdpSocket> open_probe_socket();

// The datagrams the kernel dropped because `socket`'s receive queue was
// full, since it was opened; nothing when the kernel does not say.
std::optional<std::uint32_t> receive_drops(const UdpSocket& socket);

}  // namespace corvos::find
