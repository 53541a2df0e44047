#include "discovery/ip_reporter.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "discovery/wire.h"

namespace corvos {
namespace {

void answer(UdpSocket& socket, const Datagram& request, const std::optional<std::string>& model,
            const ReporterContext& context) {
  const DeviceIdentity identity = gather_identity(model, context.sources);
  const std::string first = ipmac_line(identity);
  const std::string second = reporter_line(identity);
  const std::string peer = request.peer.to_string();
  if (auto sent = socket.send_to(text_bytes(first), request.peer); !sent) {
    context.logger.emit(log::events::IpmacReplyFailed{peer, sent.error().text});
  }
  if (auto sent = socket.send_to(text_bytes(second), request.peer); !sent) {
    context.logger.emit(log::events::BitmainReplyFailed{peer, sent.error().text});
  }
  context.logger.emit(log::events::AnsweredRequest{peer, request.length, identity.ip, identity.mac});
}

}  // namespace

std::string ipmac_line(const DeviceIdentity& identity) {
  return "ipmac:" + identity.ip + "," + identity.mac;
}

void serve_ip_reporter(UdpSocket& socket, const std::optional<std::string>& model,
                       const ReporterContext& context) {
  std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
  // Filled at the first datagram of the pass, so an idle pass costs one
  // receive and nothing more.
  std::optional<std::vector<InterfaceAddress>> interfaces;

  for (int allowance = MAX_REQUESTS_PER_PASS; allowance > 0; --allowance) {
    auto received = socket.receive_from(buffer);
    if (!received) {
      const int code = received.error().code;
      if (code != EAGAIN && code != EWOULDBLOCK) {
        context.logger.emit(log::events::ReceiveFailed{received.error().text});
      }
      return;
    }
    const Datagram& request = received.value();

    if (!interfaces) {
      auto found = context.interfaces ? context.interfaces() : local_ipv4_networks();
      interfaces = found ? std::move(found.value()) : std::vector<InterfaceAddress>{};
    }
    if (!request_allowed(request.peer, request.destination, *interfaces)) {
      if (context.logger.enabled(log::EventId::RequestDropped)) {
        const std::string peer = request.peer.to_string();
        const std::string destination =
            request.destination ? format_ipv4(*request.destination) : std::string("unknown");
        context.logger.emit(log::events::RequestDropped{peer, destination});
      }
      continue;
    }
    answer(socket, request, model, context);
  }
}

}  // namespace corvos
