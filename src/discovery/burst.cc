#include "discovery/burst.h"

#include <string>

#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"

namespace corvos {

void send_to_target(UdpSocket& socket, std::span<const std::uint8_t> payload,
                    const Ipv4Endpoint& destination, std::string_view label, log::Logger& logger,
                    const SendVia& via) {
  // The count the kernel reports is not compared with the payload's size: a
  // datagram goes out whole or not at all.
  if (auto sent = socket.send_to(payload, destination, via); !sent) {
    logger.emit(log::events::PacketSendFailed{label, sent.error().text});
  }
}

Status send_discovery_burst(const Options& options, const BurstContext& context) {
  // The payloads are built once, before the socket exists, so all five cycles
  // carry the same bytes even if the machine changes meanwhile.
  const DeviceIdentity identity = gather_identity(options.model, context.sources);
  const std::string line = reporter_line(identity);
  const std::string beacon = render_beacon(identity, context.clock);
  const Bytes announcement = build_mdns_announcement(identity, options.api_port);

  auto socket = UdpSocket::open();
  if (!socket) return socket.error();
  UdpSocket& s = socket.value();
  if (auto bound = s.bind({0, 0}); !bound) return bound.error();
  if (auto broadcast = s.set_broadcast(true); !broadcast) return broadcast.error();
  // A time-to-live of 1 keeps the announcement on the local link; if it
  // cannot be set, the burst goes out all the same.
  (void)s.set_multicast_ttl(1);
  // Looked up once per burst; if the lookup fails, the routes decide.
  auto found = context.interfaces ? context.interfaces() : unaddressed_burst_interfaces();
  const std::vector<unsigned> out_of = found ? std::move(found.value()) : std::vector<unsigned>{};

  for (int cycle = 0; cycle < BURST_CYCLES; ++cycle) {
    for (const BurstTarget& target : context.targets) {
      std::span<const std::uint8_t> payload;
      switch (target.payload) {
        case BurstPayload::ReporterLine: payload = text_bytes(line); break;
        case BurstPayload::Beacon: payload = text_bytes(beacon); break;
        case BurstPayload::MdnsAnnouncement: payload = announcement; break;
      }
      if (out_of.empty()) {
        send_to_target(s, payload, target.destination, target.label, context.logger);
      }
      for (const unsigned index : out_of) {
        SendVia via;
        via.interface_index = index;
        send_to_target(s, payload, target.destination, target.label, context.logger, via);
      }
    }
    context.clock.sleep_for(CYCLE_PAUSE);
  }
  context.logger.emit(log::events::BurstSent{identity.model, identity.ip, identity.mac});
  return {};
}

Status send_discovery_burst(const Options& options) {
  const IdentitySources sources;
  return send_discovery_burst(options, BurstContext{sources, system_clock(), log::logger()});
}

}  // namespace corvos
