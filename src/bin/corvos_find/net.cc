#include "bin/corvos_find/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvos::find {
namespace {

// What one farm burst can put in the queue at once: a few hundred boards
// each sending a report line, a beacon and an announcement in the same
// 200 ms, plus two replies per probe. The kernel caps SO_RCVBUF at
// rmem_max; SO_RCVBUFFORCE passes the cap when we may.
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

Status set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::from_errno(errno);
  return {};
}

void enlarge_receive_buffer(int fd) {
  if (!set_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER_BYTES))
    (void)set_option(fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_BUFFER_BYTES);
}

std::uint32_t address_of(const sockaddr* sa) {
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

}  // namespace

Result<std::vector<Interface>> up_ipv4_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::from_errno(errno);
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<Interface> out;
  for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    Interface i;
    i.name = a->ifa_name;
    i.index = ::if_nametoindex(a->ifa_name);
    i.address = address_of(a->ifa_addr);
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
        a->ifa_broadaddr->sa_family == AF_INET)
      i.broadcast = address_of(a->ifa_broadaddr);
    out.push_back(std::move(i));
  }
  return out;
}

Result<UdpSocket> open_listener(std::uint16_t port) {
  auto socket = UdpSocket::open();
  if (!socket) return socket.error();
  const int fd = socket.value().fd();
  if (auto s = set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !s) return s.error();
  if (auto s = set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !s) return s.error();
  if (auto s = socket.value().set_packet_info(true); !s) return s.error();
  enlarge_receive_buffer(fd);
  if (auto s = socket.value().bind(Ipv4Endpoint{0, port}); !s) return s.error();
  if (auto s = socket.value().set_nonblocking(); !s) return s.error();
  return socket;
}

Status join_mdns_group(UdpSocket& socket, const Interface& interface) {
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
  request.imr_address.s_addr = htonl(interface.address);
  request.imr_ifindex = static_cast<int>(interface.index);
  if (::setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    return Error::from_errno(errno);
  return {};
}

Result<UdpSocket> open_probe_socket() {
  auto socket = UdpSocket::open();
  if (!socket) return socket.error();
  enlarge_receive_buffer(socket.value().fd());
  if (auto s = socket.value().set_packet_info(true); !s) return s.error();
  if (auto s = socket.value().bind(Ipv4Endpoint{0, 0}); !s) return s.error();
  if (auto s = socket.value().set_broadcast(true); !s) return s.error();
  if (auto s = socket.value().set_nonblocking(); !s) return s.error();
  return socket;
}

Status send_via(UdpSocket& socket, std::span<const std::uint8_t> payload, const Ipv4Endpoint& to,
                std::optional<unsigned> interface_index) {
  if (!interface_index) {
    auto sent = socket.send_to(payload, to);
    if (!sent) return sent.error();
    return {};
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr.s_addr = htonl(to.address);
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(*interface_index);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  ssize_t n;
  do {
    n = ::sendmsg(socket.fd(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno);
  return {};
}

Result<Received> receive(UdpSocket& socket, std::span<std::uint8_t> buffer) {
  sockaddr_in sa{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket.fd(), &msg, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno);
  Received r;
  r.truncated = static_cast<std::size_t>(n) > buffer.size();
  r.length = r.truncated ? buffer.size() : static_cast<std::size_t>(n);
  r.peer = Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return r;
}

}  // namespace corvos::find
