/*
 * Lists the machine's IPv4 interface addresses from getifaddrs(3), each with its netmask, up flag
 * and derived broadcast address, and judges from such a list whether a discovery request is
 * answered. A single template walk feeds both the plain and the named listing, so the two agree
 * entry for entry. unaddressed_burst_interfaces walks the list itself because it must see
 * interfaces of every address family. Each walk hands the list to a unique_ptr right after
 * getifaddrs succeeds, so it is freed on every return.
 */
#include "discovery/local_networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace corvos {
namespace {

// Null, or any family but AF_INET, gives nothing; the copy into a sockaddr_in avoids reading
// through a pointer of another type, and the result is in host byte order.
std::optional<std::uint32_t> ipv4_of(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

// Calls `each(entry, ifa)` for every IPv4 address getifaddrs(3) lists.
template <typename Each>
Status for_each_ipv4_address(Each each) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::from_errno(errno);
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const auto address = ipv4_of(ifa->ifa_addr);
    // IPv6 and AF_PACKET entries are skipped, so only IPv4 addresses are reported.
    if (!address) continue;
    InterfaceAddress entry;
    entry.address = *address;
    // A missing netmask counts as /32: the subnet is then the address alone, and no broadcast
    // address is derived.
    entry.netmask = ipv4_of(ifa->ifa_netmask).value_or(0xFFFFFFFFu);
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    // ifa_broadaddr shares its slot with the point-to-point peer address; it
    // holds a broadcast address only on broadcast-capable links.
    entry.broadcast = broadcast_address(entry.address, entry.netmask, (ifa->ifa_flags & IFF_BROADCAST) != 0,
                                        ipv4_of(ifa->ifa_broadaddr));
    each(entry, *ifa);
  }
  return {};
}

}  // namespace

Result<std::vector<InterfaceAddress>> local_ipv4_networks() {
  std::vector<InterfaceAddress> out;
  auto walked = for_each_ipv4_address([&](const InterfaceAddress& entry, const ifaddrs&) { out.push_back(entry); });
  // A failed getifaddrs is passed on, and no partial list is returned.
  if (!walked) return walked.error();
  return out;
}

Result<std::vector<NamedInterfaceAddress>> local_ipv4_interfaces() {
  std::vector<NamedInterfaceAddress> out;
  auto walked = for_each_ipv4_address([&](const InterfaceAddress& entry, const ifaddrs& ifa) {
    out.push_back(NamedInterfaceAddress{entry, ifa.ifa_name, ::if_nametoindex(ifa.ifa_name),
                                        (ifa.ifa_flags & IFF_LOOPBACK) != 0, (ifa.ifa_flags & IFF_MULTICAST) != 0});
  });
  if (!walked) return walked.error();
  return out;
}

// Returns empty at the first up, non-loopback entry with an IPv4 address, discarding any indexes
// gathered before it.
Result<std::vector<unsigned>> unaddressed_burst_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::from_errno(errno);
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<unsigned> out;
  // Every interface is listed once per address family it has (AF_PACKET
  // for each one), so an interface without any address is listed too.
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const unsigned flags = ifa->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    if (ipv4_of(ifa->ifa_addr)) return std::vector<unsigned>{};
    if ((flags & IFF_BROADCAST) == 0) continue;
    const unsigned index = ::if_nametoindex(ifa->ifa_name);
    // An interface with several families appears several times, so its index is added once; an
    // index of 0 means the interface vanished, and it is skipped.
    if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  return out;
}

std::optional<std::uint32_t> broadcast_address(std::uint32_t address, std::uint32_t netmask,
                                               bool broadcast_capable,
                                               std::optional<std::uint32_t> reported) {
  if (!broadcast_capable) return std::nullopt;
  if (reported && *reported != 0 && *reported != address) return reported;
  // The host part of a /31 or /32 leaves no address for a broadcast.
  if ((~netmask) < 3) return std::nullopt;
  return address | ~netmask;
}

bool request_allowed(const Ipv4Endpoint& peer, std::optional<std::uint32_t> destination,
                     std::span<const InterfaceAddress> interfaces) {
  constexpr std::uint32_t limited_broadcast = 0xFFFFFFFFu;
  const auto is_broadcast = [&] {
    if (!destination) return false;
    if (*destination == limited_broadcast) return true;
    // An interface's own address is a unicast destination even when an interface reports it as a
    // broadcast.
    const auto own = [&](const InterfaceAddress& i) { return i.address == *destination; };
    // Optional comparison: an interface without a broadcast address never matches.
    const auto broadcast_of = [&](const InterfaceAddress& i) { return i.broadcast == destination; };
    return std::none_of(interfaces.begin(), interfaces.end(), own) &&
           std::any_of(interfaces.begin(), interfaces.end(), broadcast_of);
  };
  if (is_broadcast()) return true;
  const auto on_link = [&](const InterfaceAddress& i) {
    // Down interfaces give no on-link subnet, and an empty list allows nothing here.
    return i.up && (peer.address & i.netmask) == (i.address & i.netmask);
  };
  return std::any_of(interfaces.begin(), interfaces.end(), on_link);
}

}  // namespace corvos
