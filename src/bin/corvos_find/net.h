// The finder's sockets: listeners that share their ports with other
// programs, the probe socket, and the interfaces to probe and listen on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_socket.h"

namespace corvos::find {

inline constexpr std::uint32_t MDNS_GROUP = make_ipv4(224, 0, 0, 251);

struct Interface {
  std::string name;
  unsigned index = 0;
  std::uint32_t address = 0;
  std::optional<std::uint32_t> broadcast;  // for interfaces that have one
  bool loopback = false;
  bool multicast = false;
};

// The IPv4 addresses of the interfaces that are up, one entry per address.
Result<std::vector<Interface>> up_ipv4_interfaces();

// A non-blocking socket bound to 0.0.0.0:port with SO_REUSEADDR and
// SO_REUSEPORT, so that avahi, the vendor's tool or a board's own daemon
// (when it allows sharing) can listen beside it. Asks for each datagram's
// interface, and for a receive buffer large enough for a farm's bursts.
Result<UdpSocket> open_listener(std::uint16_t port);

// Joins 224.0.0.251 on one interface.
Status join_mdns_group(UdpSocket& socket, const Interface& interface);

// A non-blocking socket on an ephemeral port with broadcast permitted.
Result<UdpSocket> open_probe_socket();

// Sends one datagram; with `interface_index`, out of that interface whatever
// the routes say (IP_PKTINFO), which 255.255.255.255 needs on a machine with
// several interfaces.
Status send_via(UdpSocket& socket, std::span<const std::uint8_t> payload, const Ipv4Endpoint& to,
                std::optional<unsigned> interface_index);

struct Received {
  std::size_t length = 0;     // bytes placed in the buffer
  bool truncated = false;     // the datagram was longer than the buffer
  Ipv4Endpoint peer;
  unsigned interface_index = 0;  // 0 when the kernel did not say
};

// Receives one datagram; EAGAIN when nothing waits.
Result<Received> receive(UdpSocket& socket, std::span<std::uint8_t> buffer);

}  // namespace corvos::find
