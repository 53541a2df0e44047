// An IPv4 UDP socket that owns its descriptor. Every call reports failure as
// an Error with the OS error; sends never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvos {

// An IPv4 address (host byte order) and a port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  // The dotted quad, ":" and the port, as in 192.168.1.20:14235.
  std::string to_string() const;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// The bytes of a text, for sending it as one datagram.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Dotted decimal, four numbers without leading zeros.
std::string format_ipv4(std::uint32_t address);
constexpr std::uint32_t make_ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct Datagram {
  std::size_t length = 0;  // bytes placed in the buffer
  bool truncated = false;  // the datagram was longer than the buffer
  Ipv4Endpoint peer;       // the sender
  // The address the datagram was sent to and the interface it came in by,
  // when IP_PKTINFO is on.
  std::optional<std::uint32_t> destination;
  std::optional<unsigned> interface_index;
  // When the kernel took it in, on the wall clock, when SO_TIMESTAMPNS is on.
  std::optional<std::chrono::system_clock::time_point> received_at;
};

// How a datagram leaves, beyond what the route to its destination says
// (IP_PKTINFO). Neither set: the routes decide everything.
struct SendVia {
  // One of the machine's own addresses: the datagram leaves from it whatever
  // address the route would give.
  std::optional<std::uint32_t> source;
  // The interface the datagram leaves by, whatever the routes say, which
  // 255.255.255.255 needs on a machine with several interfaces.
  std::optional<unsigned> interface_index;
};

class UdpSocket {
 public:
  // A new IPv4 datagram socket (close-on-exec).
  static Result<UdpSocket> open();

  Status bind(const Ipv4Endpoint& local);
  Status connect(const Ipv4Endpoint& remote);
  Result<Ipv4Endpoint> local_endpoint() const;
  Status set_broadcast(bool on);
  Status set_multicast_ttl(int ttl);
  Status set_nonblocking();
  // Asks the kernel for a receive queue of `bytes` (SO_RCVBUF); it doubles
  // the value for its bookkeeping and caps it at net.core.rmem_max.
  Status set_receive_buffer(int bytes);
  // Asks for each datagram's destination address (IP_PKTINFO).
  Status set_packet_info(bool on);
  // Asks for the time each datagram arrived (SO_TIMESTAMPNS).
  Status set_receive_time(bool on);

  // Sends one datagram; returns the count of bytes the kernel took.
  Result<std::size_t> send_to(std::span<const std::uint8_t> payload, const Ipv4Endpoint& to,
                              const SendVia& via = {});
  // Receives one datagram into `buffer`; a longer datagram is cut to the
  // buffer's size and marked truncated. On a non-blocking socket with
  // nothing waiting the error code is EAGAIN/EWOULDBLOCK.
  Result<Datagram> receive_from(std::span<std::uint8_t> buffer);

  int fd() const { return fd_.get(); }

 private:
  explicit UdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace corvos
