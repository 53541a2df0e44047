/*
 * Wraps an IPv4 datagram socket in a UniqueFd and converts between host-order Ipv4Endpoint values
 * and sockaddr_in. Options go through one setsockopt helper. send_to and receive_from build a
 * msghdr so that IP_PKTINFO and SO_TIMESTAMPNS control messages travel with each datagram, and
 * both retry a call that a signal interrupted. A Datagram's destination, interface and arrival
 * time are filled only once the matching option is on.
 */
#include "base/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace corvos {
namespace {

sockaddr_in to_sockaddr(const Ipv4Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Ipv4Endpoint holds host order; the kernel wants network order.
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.address);
  return sa;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

Status set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace

std::string format_ipv4(std::uint32_t a) {
  std::string s;
  s.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    s += std::to_string((a >> shift) & 0xFFu);
    if (shift) s += '.';
  }
  return s;
}

std::string Ipv4Endpoint::to_string() const { return format_ipv4(address) + ":" + std::to_string(port); }

Result<UdpSocket> UdpSocket::open() {
  // SOCK_CLOEXEC sets close-on-exec in the same call that creates the descriptor.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::from_errno(errno);
  return UdpSocket(std::move(fd));
}

Status UdpSocket::bind(const Ipv4Endpoint& local) {
  const sockaddr_in sa = to_sockaddr(local);
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return Error::from_errno(errno);
  return {};
}

Status UdpSocket::connect(const Ipv4Endpoint& remote) {
  const sockaddr_in sa = to_sockaddr(remote);
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return Error::from_errno(errno);
  return {};
}

Result<Ipv4Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Error::from_errno(errno);
  // getsockname fills a sockaddr_storage; it is copied into a sockaddr_in only after the family
  // proves it IPv4.
  if (ss.ss_family != AF_INET) return Error::message("local address is not IPv4");
  sockaddr_in sa{};
  std::memcpy(&sa, &ss, sizeof sa);
  return from_sockaddr(sa);
}

Status UdpSocket::set_broadcast(bool on) { return set_int_option(fd_.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

Status UdpSocket::set_multicast_ttl(int ttl) {
  return set_int_option(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

Status UdpSocket::set_receive_buffer(int bytes) {
  return set_int_option(fd_.get(), SOL_SOCKET, SO_RCVBUF, bytes);
}

Status UdpSocket::set_packet_info(bool on) { return set_int_option(fd_.get(), IPPROTO_IP, IP_PKTINFO, on ? 1 : 0); }

Status UdpSocket::set_receive_time(bool on) {
  return set_int_option(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, on ? 1 : 0);
}

Status UdpSocket::set_nonblocking() {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::from_errno(errno);
  return {};
}

Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> payload, const Ipv4Endpoint& to,
                                       const SendVia& via) {
  sockaddr_in sa = to_sockaddr(to);
  // const_cast: msghdr has no const members; sendmsg only reads the payload.
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for exactly one in_pktinfo message, zeroed, attached only when a source or interface is
  // asked for.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (via.source || via.interface_index) {
    // Whatever is left unset (0) the route to `to` still picks.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(via.interface_index.value_or(0));
    info.ipi_spec_dst.s_addr = htonl(via.source.value_or(0));
    msg.msg_control = control;
    // Leaving msg_control null when neither is set sends no control message at all.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a would-be SIGPIPE into an error return.
  do {
    n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno);
  return static_cast<std::size_t>(n);
}

Result<Datagram> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  sockaddr_in sa{};
  iovec iov{buffer.data(), buffer.size()};
  // Sized for both messages the socket can be asked for, packet info and a nanosecond time stamp.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = &sa;
  // On return the kernel has written the sender's address into `sa`.
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_.get(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno);
  Datagram d;
  // Without MSG_TRUNC in the call's flags the count is already capped at the
  // buffer's size; the kernel still says in msg_flags that it cut the rest.
  d.length = static_cast<std::size_t>(n);
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  d.peer = from_sockaddr(sa);
  // Messages for options that are off never appear, so their fields stay empty.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.destination = ntohl(info.ipi_addr.s_addr);
      d.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
               c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      // Seconds and nanoseconds add up to a wall-clock time point in system_clock's own tick.
      d.received_at = std::chrono::system_clock::time_point{std::chrono::duration_cast<
          std::chrono::system_clock::duration>(std::chrono::seconds{at.tv_sec} + std::chrono::nanoseconds{at.tv_nsec})};
    }
  }
  return d;
}

}  // namespace corvos
