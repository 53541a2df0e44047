// The discovery burst: one identity snapshot, three payloads built from it,
// and five send cycles over one short-lived UDP socket.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/udp_socket.h"
#include "discovery/local_networks.h"
#include "discovery/options.h"
#include "discovery/wire.h"
#include "identity/device_identity.h"
#include "logging/logger.h"

namespace corvos {

// Which of the burst's three payloads goes to a target.
enum class BurstPayload : std::uint8_t { ReporterLine, Beacon, MdnsAnnouncement };

// One destination of every send cycle. The label appears only in log events.
struct BurstTarget {
  std::string_view label;
  Ipv4Endpoint destination;
  BurstPayload payload;
};

inline constexpr std::uint32_t LIMITED_BROADCAST = make_ipv4(255, 255, 255, 255);
inline constexpr std::uint32_t MDNS_GROUP = make_ipv4(224, 0, 0, 251);

// The targets every send cycle visits, in this order.
inline constexpr std::array<BurstTarget, 3> DISCOVERY_TARGETS{{
    {"bitmain", {LIMITED_BROADCAST, IP_REPORTER_PORT}, BurstPayload::ReporterLine},
    {"corv", {LIMITED_BROADCAST, BEACON_PORT}, BurstPayload::Beacon},
    {"mdns", {MDNS_GROUP, MDNS_PORT}, BurstPayload::MdnsAnnouncement},
}};

// What a burst reads, what it sleeps and stamps with, where it reports and
// where it sends. Everything it refers to must outlive the call.
struct BurstContext {
  const IdentitySources& sources;
  Clock& clock;  // the pauses and the beacon's "ts"
  log::Logger& logger;
  std::span<const BurstTarget> targets = DISCOVERY_TARGETS;
  // The interfaces to send out of one by one; empty: unaddressed_burst_interfaces().
  std::function<Result<std::vector<unsigned>>()> interfaces = {};
};

// Sends one burst. Uses only the options' `model` (for the snapshot) and
// `api_port` (for the announcement). Fails only when the socket cannot be
// opened, bound or allowed to broadcast; then nothing is sent or logged. A
// failed single send is logged and the burst goes on; "discovery burst sent"
// ends every burst that reached its send cycles. The socket is closed before
// the call returns, on every path.
//
// A machine without an IPv4 address has no route for a broadcast: then each
// datagram goes out of each interface the context names (IP_PKTINFO), with
// the source address 0.0.0.0, so the board can still be found by its MAC.
// A machine with an address sends each datagram once and lets the routes
// decide, as always.
Status send_discovery_burst(const Options& options, const BurstContext& context);
// The same on the real machine: identity from "/", the system clock, the
// process-wide logger and the fixed targets.
Status send_discovery_burst(const Options& options);

// Sends `payload` as one datagram to `destination`; a failure is logged as
// "discovery packet send failed" with `label` and swallowed.
void send_to_target(UdpSocket& socket, std::span<const std::uint8_t> payload,
                    const Ipv4Endpoint& destination, std::string_view label, log::Logger& logger,
                    const SendVia& via = {});

}  // namespace corvos
