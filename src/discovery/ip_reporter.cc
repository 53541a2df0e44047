#include "discovery/ip_reporter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"
#include "discovery/reporter_message.h"
#include "discovery/wire.h"

namespace corvos {
namespace {

// The longest payload an IPv4 UDP datagram can carry.
constexpr std::size_t MAX_UDP_PAYLOAD = 65507;

// The first port that is not a well-known one.
constexpr std::uint16_t FIRST_UNPRIVILEGED_PORT = 1024;

// The size of a DNS header, and the bit of its third byte that marks a
// response (QR).
constexpr std::size_t DNS_HEADER_SIZE = 12;
constexpr unsigned char DNS_RESPONSE_BIT = 0x80;

// Linux gives the loopback interface index 1 in every network namespace.
constexpr unsigned LOOPBACK_INTERFACE_INDEX = 1;

// The address the replies to `request` leave from: the address the request
// was sent to when that is one of the machine's own, so that a client whose
// socket is connected to that address sees them. A broadcast was sent to
// none of them: the kernel then picks the address of the interface that
// routes back to the sender, which is the one address the sender can know
// this machine by.
std::optional<std::uint32_t> reply_source(const Datagram& request,
                                          std::span<const InterfaceAddress> interfaces) {
  if (!request.destination) return std::nullopt;
  for (const InterfaceAddress& i : interfaces) {
    if (i.address == *request.destination) return request.destination;
  }
  return std::nullopt;
}

void answer(UdpSocket& socket, const Datagram& request, std::optional<std::uint32_t> source,
            const std::optional<std::string>& model, const ReporterContext& context) {
  const DeviceIdentity identity = gather_identity(model, context.sources);
  const std::string first = ipmac_line(identity);
  const std::string second = reporter_line(identity);
  const std::string peer = request.peer.to_string();
  SendVia via;
  via.source = source;
  if (auto sent = socket.send_to(text_bytes(first), request.peer, via); !sent) {
    context.logger.emit(log::events::IpmacReplyFailed{peer, sent.error().text});
  }
  if (auto sent = socket.send_to(text_bytes(second), request.peer, via); !sent) {
    context.logger.emit(log::events::BitmainReplyFailed{peer, sent.error().text});
  }
  const std::size_t request_len = std::min(request.length, RECEIVE_BUFFER_SIZE);
  context.logger.emit(log::events::AnsweredRequest{peer, request_len, identity.ip, identity.mac});
}

// corvos-find's query gets what a burst carries, unicast: the beacon (every
// column but the API port) and the announcement (the API port).
void answer_query(UdpSocket& socket, const Datagram& request, std::optional<std::uint32_t> source,
                  const std::optional<std::string>& model, const ReporterContext& context) {
  const DeviceIdentity identity = gather_identity(model, context.sources);
  const std::string beacon = render_beacon(identity, context.clock);
  const Bytes announcement = build_mdns_announcement(identity, context.api_port);
  const std::string peer = request.peer.to_string();
  SendVia via;
  via.source = source;
  if (auto sent = socket.send_to(text_bytes(beacon), request.peer, via); !sent) {
    context.logger.emit(log::events::FinderReplyFailed{"corv", peer, sent.error().text});
  }
  if (auto sent = socket.send_to(announcement, request.peer, via); !sent) {
    context.logger.emit(log::events::FinderReplyFailed{"mdns", peer, sent.error().text});
  }
  context.logger.emit(log::events::AnsweredRequest{peer, request.length, identity.ip, identity.mac});
}

// Emits a DEBUG event of type E about `datagram`'s sender, when it shows.
template <class E>
void dismiss(const ReporterContext& context, const Datagram& datagram, std::string_view reason) {
  if (context.logger.enabled(E::id)) context.logger.emit(E{datagram.peer.to_string(), reason});
}

}  // namespace

std::string ipmac_line(const DeviceIdentity& identity) {
  return "ipmac:" + identity.ip + "," + identity.mac;
}

std::optional<std::string_view> not_a_request(const Ipv4Endpoint& peer, std::string_view content) {
  if (peer.port != 0 && peer.port < FIRST_UNPRIVILEGED_PORT) return "well-known source port";
  if (content.starts_with("ipmac:")) return "ipmac reply";
  if (const auto message = parse_reporter_message(content)) {
    return message->kind == ReporterMessageKind::stock ? "stock announcement" : "report line";
  }
  if (content.starts_with('{')) return "beacon";
  if (content.size() >= DNS_HEADER_SIZE && (static_cast<unsigned char>(content[2]) & DNS_RESPONSE_BIT) != 0) {
    return "DNS response";
  }
  return std::nullopt;
}

std::optional<std::string_view> unsafe_sender(const Ipv4Endpoint& peer, std::optional<unsigned> arrival) {
  const std::uint32_t first_octet = peer.address >> 24;
  if (first_octet == 0) return "unspecified source";
  if (first_octet == 127 && arrival != LOOPBACK_INTERFACE_INDEX) return "loopback source from the network";
  if ((first_octet & 0xF0u) == 0xE0u) return "multicast source";
  if (peer.address == 0xFFFFFFFFu) return "broadcast source";
  return std::nullopt;
}

void serve_ip_reporter(UdpSocket& socket, const std::optional<std::string>& model,
                       const ReporterContext& context) {
  // Each datagram is read whole, though only its first RECEIVE_BUFFER_SIZE
  // bytes count as the request: a report line is known by its end, and the
  // report line of a board with a very long model is longer than that. The
  // responder runs on the service loop's one thread; the kernel touches the
  // area only as far as each datagram reaches.
  static std::array<std::uint8_t, MAX_UDP_PAYLOAD> buffer;
  // Filled at the first request of the pass, so a pass that answers nothing
  // looks nothing up.
  std::optional<std::vector<InterfaceAddress>> interfaces;

  int answered = 0;
  for (int read = 0; read < MAX_DATAGRAMS_PER_PASS && answered < MAX_REQUESTS_PER_PASS; ++read) {
    auto received = socket.receive_from(buffer);
    if (!received) {
      const int code = received.error().code;
      if (code != EAGAIN && code != EWOULDBLOCK) {
        context.logger.emit(log::events::ReceiveFailed{received.error().text});
      }
      return;
    }
    const Datagram& datagram = received.value();
    const std::string_view content(reinterpret_cast<const char*>(buffer.data()), datagram.length);

    auto reason = unsafe_sender(datagram.peer, datagram.interface_index);
    if (!reason) reason = not_a_request(datagram.peer, content);
    if (reason) {
      dismiss<log::events::DatagramIgnored>(context, datagram, *reason);
      continue;
    }
    if (!interfaces) {
      auto found = context.interfaces ? context.interfaces() : local_ipv4_networks();
      interfaces = found ? std::move(found.value()) : std::vector<InterfaceAddress>{};
    }
    if (!request_allowed(datagram.peer, datagram.destination, *interfaces)) {
      if (context.logger.enabled(log::EventId::RequestDropped)) {
        const std::string peer = datagram.peer.to_string();
        const std::string destination =
            datagram.destination ? format_ipv4(*datagram.destination) : std::string("unknown");
        context.logger.emit(log::events::RequestDropped{peer, destination});
      }
      continue;
    }
    if (const BudgetVerdict verdict = context.budget.charge(datagram.peer.address, context.clock.now());
        verdict != BudgetVerdict::answer) {
      dismiss<log::events::RequestOverBudget>(context, datagram, budget_reason(verdict));
      continue;
    }
    const std::optional<std::uint32_t> source = reply_source(datagram, *interfaces);
    if (content == FINDER_QUERY) {
      answer_query(socket, datagram, source, model, context);
    } else {
      answer(socket, datagram, source, model, context);
    }
    ++answered;
  }
}

}  // namespace corvos
