// What the finder learns about a machine from one datagram, and the decoders
// that turn each of the daemon's messages into it. Every datagram is hostile
// until checked: a decoder never throws, never reads past its input and
// answers with a Skipped reason for anything it cannot use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // The host name is the mDNS instance label built from the machine's host
  // name ("." became "-"), not the name itself: it only fills a gap.
  bool hostname_is_label = false;
};

struct Skipped {
  // false: a well-formed message that is simply not ours (another mDNS
  // service, a probe from another finder); true: malformed or hostile.
  bool malformed = true;
  std::string reason;  // short, for --verbose
};

using Decoded = std::variant<Sighting, Skipped>;

// The fields that have a form are checked before a sighting is used: an
// address is a dotted quad, a MAC six colon-separated pairs of hex digits,
// the corvd state "alive" or "dead". A sighting with a field out of form is
// malformed as a whole: a message that lies about one field says nothing
// trustworthy about the others.
Decoded checked_forms(Sighting sighting, std::string_view what);

// The longest datagram each decoder reads; a longer one is Skipped. Pass the
// datagram's full length: a receive buffer of MAX_DATAGRAM_SIZE + 1 bytes
// shows a datagram that was cut as too long. A report line is short; the
// beacon has no limit of its own, but 9000 bytes is what an mDNS message may
// hold, and no real machine's texts come near it.
inline constexpr std::size_t MAX_REPORTER_DATAGRAM = 2048;
inline constexpr std::size_t MAX_BEACON_DATAGRAM = 9000;
inline constexpr std::size_t MAX_MDNS_DATAGRAM = 9000;
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 9000;

// A datagram on the IP Reporter port or the probe socket: "ipmac:<ip>,<mac>",
// "<model>,<ip>,<mac>" or stock "<ip>,<mac>". Anything else is a request
// (a probe of ours or someone else's): Skipped, not malformed. Only a broken
// "ipmac:" reply is malformed. `channel` is copied into the sighting.
Decoded decode_reporter_datagram(std::span<const std::uint8_t> datagram, Channel channel);

// A JSON beacon from port 14237: strict JSON (UTF-8 only), an object whose
// "service" is "corvos-discovery" (else Skipped, not malformed). Takes
// corvd_status, hostname, ip, mac, model, platform (strings) and uptime_s
// (unsigned integer or null); other members are passed over. Broken JSON,
// a taken member of the wrong type or given twice, or neither ip nor mac:
// malformed.
Decoded decode_beacon(std::span<const std::uint8_t> datagram);

// An mDNS message from 5353 (any source port): the _corvos._udp.local
// instance it announces, from its PTR, SRV, TXT and A records. The hostname
// is the instance label, the host name as the daemon sanitized it into one
// DNS label, so not always the machine's own (the beacon carries that);
// ip is the A record's address, else the TXT "ip"; api_port the TXT
// "api_port", else the SRV port; no uptime. Queries, other services and
// instances that name no address are Skipped, not malformed; a message
// that breaks DNS's rules anywhere (lengths, counts, names, compression) is
// malformed.
Decoded decode_mdns(std::span<const std::uint8_t> datagram);

}  // namespace corvos::find
