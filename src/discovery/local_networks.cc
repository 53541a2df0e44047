#include "discovery/local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvos {
namespace {

std::optional<std::uint32_t> ipv4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

}  // namespace

Result<std::vector<InterfaceAddress>> local_ipv4_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::from_errno(errno);
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const auto address = ipv4_of(ifa->ifa_addr);
    if (!address) continue;
    InterfaceAddress entry;
    entry.address = *address;
    entry.netmask = ipv4_of(ifa->ifa_netmask).value_or(0xFFFFFFFFu);
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    // ifa_broadaddr shares its slot with the point-to-point peer address; it
    // holds a broadcast address only on links that have one.
    // An address configured without one reads 0.0.0.0, which no datagram is
    // ever sent to.
    if ((ifa->ifa_flags & IFF_BROADCAST) != 0) {
      const auto broadcast = ipv4_of(ifa->ifa_broadaddr);
      if (broadcast && *broadcast != 0) entry.broadcast = broadcast;
    }
    out.push_back(entry);
  }
  return out;
}

bool request_allowed(const Ipv4Endpoint& peer, std::optional<std::uint32_t> destination,
                     std::span<const InterfaceAddress> interfaces) {
  constexpr std::uint32_t limited_broadcast = 0xFFFFFFFFu;
  if (destination == limited_broadcast) return true;
  for (const InterfaceAddress& i : interfaces) {
    if (destination && i.broadcast && *destination == *i.broadcast) return true;
    if (i.up && (peer.address & i.netmask) == (i.address & i.netmask)) return true;
  }
  return false;
}

}  // namespace corvos
