// The machine's IPv4 interface addresses, and the rule that decides which IP
// Reporter requests are answered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_socket.h"

namespace corvos {

// One IPv4 address of one interface (host byte order).
struct InterfaceAddress {
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  std::optional<std::uint32_t> broadcast;  // present on broadcast-capable links
  bool up = false;
};

// The broadcast address of `address`/`netmask` on an interface, given
// whether the interface is broadcast-capable and the address the system
// reports in the broadcast slot. An address configured without a broadcast
// address reads back as itself there (or as 0.0.0.0): that is never a
// broadcast, and the subnet's all-ones address stands in for it. A /31 or
// /32 subnet has no broadcast address.
std::optional<std::uint32_t> broadcast_address(std::uint32_t address, std::uint32_t netmask,
                                               bool broadcast_capable,
                                               std::optional<std::uint32_t> reported);

// Every IPv4 address of every interface, loopback included, from
// getifaddrs(3). Holds nothing open when it returns.
Result<std::vector<InterfaceAddress>> local_ipv4_networks();

// One IPv4 address of one interface, with what a program that sends out of
// a chosen interface or joins a group on it needs to know of the interface.
struct NamedInterfaceAddress : InterfaceAddress {
  std::string name;
  unsigned index = 0;  // 0 when the interface went away meanwhile
  bool loopback = false;
  bool multicast = false;
};

// The same addresses as local_ipv4_networks(), in the same order, each with
// its interface's name, index and flags. Costs a lookup of the index per
// address on top of the walk.
Result<std::vector<NamedInterfaceAddress>> local_ipv4_interfaces();

// The indexes of the interfaces a burst goes out of, one by one, when the
// machine has no IPv4 address: every interface that is up, can broadcast
// and is not loopback. Empty when an interface that is up, other than
// loopback, has an IPv4 address: the routes then decide, as always.
Result<std::vector<unsigned>> unaddressed_burst_interfaces();

// Whether a request from `peer`, sent to `destination` (absent when the
// socket did not report it), is answered: yes when it was sent to
// 255.255.255.255 or to the broadcast address of one of `interfaces` (never
// to an address of one of them: that is a unicast), or when
// `peer` lies in the directly connected subnet of an interface that is up.
// Anything else is an off-link unicast, which a link-local discovery service
// does not answer: answering it would make the machine a reflector for
// spoofed requests.
bool request_allowed(const Ipv4Endpoint& peer, std::optional<std::uint32_t> destination,
                     std::span<const InterfaceAddress> interfaces);

}  // namespace corvos
