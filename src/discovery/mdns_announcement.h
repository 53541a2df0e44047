// The mDNS/DNS-SD announcement of the "_corvos._udp.local" service instance:
// an unsolicited response with PTR, SRV, TXT and (with a usable address) A
// records, no name compression, every number big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/device_identity.h"

namespace corvos {

using Bytes = std::vector<std::uint8_t>;

// Any text into one DNS label of 1 to 63 letters, digits, "_" and "-", not
// starting or ending with "-"; "corvos" when nothing is left. Walks the text
// by Unicode character; a byte that does not begin a well-formed UTF-8
// sequence counts as one character.
std::string sanitize_dns_label(std::string_view text);

// A dotted name in wire form, every label sanitized, ending in a zero byte.
Bytes encode_dns_name(std::string_view name);

// Appends one answer record with class 0x8001 (cache flush) and TTL 120.
// Record data beyond 65535 bytes, which RDLENGTH cannot count, is dropped.
void append_resource_record(Bytes& message, std::string_view name, std::uint8_t type, Bytes data);

// The whole message. Pure; never fails.
Bytes build_mdns_announcement(const DeviceIdentity& identity, std::uint16_t api_port);

// The four bytes of `text` when it is a strict dotted quad: four decimal
// numbers of one to three digits, each at most 255, without leading zeros
// (except 0 itself), and nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text);

}  // namespace corvos
