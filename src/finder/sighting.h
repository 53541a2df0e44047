// What the finder learns about a machine from one datagram, and the decoders
// that turn each of the daemon's messages into it. Every datagram is hostile
// until checked: a decoder never throws, never reads past its input and
// answers with a Skipped reason for anything it cannot use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace corvos::find {

// How a machine was heard. The channel comes from the socket a datagram
// arrived on, not from its content: a report line that answers our probe is
// a reply, the same line broadcast to port 14235 is a report.
enum class Channel : std::uint8_t {
  reply = 1,   // an answer to our probe (ipmac: line or report line)
  report = 2,  // a report line or stock "ip,mac" broadcast to port 14235
  beacon = 4,  // the JSON beacon on port 14237
  mdns = 8,    // the _corvos._udp.local announcement on 5353
};

// Every field the message carried; absent when it did not carry it. Texts
// are the bytes as sent (not yet escaped for printing).
struct Sighting {
  Channel channel = Channel::reply;
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  std::optional<std::string> model;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> corvd_status;  // "alive" / "dead" as sent
  std::optional<std::uint64_t> uptime_s;
  std::optional<std::uint16_t> api_port;
};

struct Skipped {
  // false: a well-formed message that is simply not ours (another mDNS
  // service, a probe from another finder); true: malformed or hostile.
  bool malformed = true;
  std::string reason;  // short, for --verbose
};

using Decoded = std::variant<Sighting, Skipped>;

// A datagram on the IP Reporter port or the probe socket: "ipmac:<ip>,<mac>",
// "<model>,<ip>,<mac>" or stock "<ip>,<mac>".
Decoded decode_reporter_datagram(std::span<const std::uint8_t> datagram, Channel channel);

// A JSON beacon from port 14237.
Decoded decode_beacon(std::span<const std::uint8_t> datagram);

// An mDNS message from 5353 (any source port): the _corvos._udp.local
// instance it announces, from its PTR, SRV, TXT and A records.
Decoded decode_mdns(std::span<const std::uint8_t> datagram);

}  // namespace corvos::find
