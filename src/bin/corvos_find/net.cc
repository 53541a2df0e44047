#include "bin/corvos_find/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvos::find {
namespace {

// What a farm can put in one queue at once: the answers of thousands of
// boards to one query (two datagrams each, about 1 KiB of kernel memory per
// small datagram), or their bursts. The kernel caps SO_RCVBUF at rmem_max
// (about 416 KiB of queue by default: some 500 datagrams); SO_RCVBUFFORCE
// passes the cap when we may.
constexpr int RECEIVE_BUFFER_BYTES = 16 << 20;

Status set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::from_errno(errno);
  return {};
}

void enlarge_receive_buffer(int fd) {
  if (!set_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER_BYTES))
    (void)set_option(fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_BUFFER_BYTES);
}

}  // namespace

Result<UdpSocket> open_listener(std::uint16_t port, std::uint32_t address) {
  auto socket = UdpSocket::open();
  if (!socket) return socket.error();
  const int fd = socket.value().fd();
  if (auto s = set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !s) return s.error();
  if (auto s = set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !s) return s.error();
  if (auto s = socket.value().set_packet_info(true); !s) return s.error();
  enlarge_receive_buffer(fd);
  if (auto s = socket.value().bind(Ipv4Endpoint{address, port}); !s) return s.error();
  if (auto s = socket.value().set_nonblocking(); !s) return s.error();
  return socket;
}

Status join_mdns_group(UdpSocket& socket, const NamedInterfaceAddress& interface) {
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

std::optional<std::uint32_t> receive_drops(const UdpSocket& socket) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0])
    return std::nullopt;
  return info[SK_MEMINFO_DROPS];
}

}  // namespace corvos::find
