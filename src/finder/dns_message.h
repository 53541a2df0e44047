// A bounds-checked reader of DNS messages as multicast DNS sends them: the
// header, the questions (skipped), and every answer, authority and
// additional record, with names decompressed. Nothing here trusts a length
// or a count: each is checked against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvos::find {

// A name as its labels, without the final empty (root) label. Labels are the
// bytes as sent: they may hold any byte, a "." included.
using DnsName = std::vector<std::string>;

inline constexpr std::uint16_t DNS_TYPE_A = 1;
inline constexpr std::uint16_t DNS_TYPE_PTR = 12;
inline constexpr std::uint16_t DNS_TYPE_TXT = 16;
inline constexpr std::uint16_t DNS_TYPE_SRV = 33;
inline constexpr std::uint16_t DNS_CLASS_IN = 1;
// The longest name in wire form, length bytes and the final zero included.
inline constexpr std::size_t DNS_MAX_NAME_LENGTH = 255;

struct DnsRecord {
  std::size_t name_offset = 0;  // where the owner name starts: walk it with DnsReader
  std::uint16_t type = 0;
  std::uint16_t rrclass = 0;  // as sent: the top bit is mDNS's cache-flush bit
  std::uint32_t ttl = 0;
  std::size_t rdata_offset = 0;  // where the record data starts in the message
  std::size_t rdata_length = 0;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  // The answer, authority and additional sections, in message order.
  std::vector<DnsRecord> records;
};

// Reads names and numbers out of one message. Every read is checked against
// the message's end and an optional earlier limit.
class DnsReader {
 public:
  explicit DnsReader(std::span<const std::uint8_t> message) : m_(message) {}

  // The name that starts at `at`. Its own bytes, up to the final zero or the
  // first compression pointer, must end at or before `limit`; `end` is set
  // just after them. A pointer must lead to a label that comes before the
  // labels it follows (never forward, never into the header, never to
  // another pointer), so a walk cannot loop. Fails on
  // reserved label types (a length byte of 64 or more that is no pointer),
  // a name over 255 bytes in wire form, or anything past the end.
  Result<DnsName> read_name(std::size_t at, std::size_t limit, std::size_t& end) const;

  // The same walk without copying: `visit` gets each label in turn and
  // returns false to stop there (what follows is then left unchecked).
  template <class Visit>
  Status walk_name(std::size_t at, std::size_t limit, std::size_t& end, Visit&& visit) const;

  // True when the name at `at`, which read_dns_message has checked, is
  // `labels`, ASCII letters compared without case.
  bool name_is(std::size_t at, std::span<const std::string_view> labels) const;

  std::size_t size() const { return m_.size(); }
  std::uint8_t u8(std::size_t at) const { return m_[at]; }
  std::uint16_t u16(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;
  std::span<const std::uint8_t> bytes(std::size_t at, std::size_t length) const {
    return m_.subspan(at, length);
  }

 private:
  std::span<const std::uint8_t> m_;
};

template <class Visit>
Status DnsReader::walk_name(std::size_t at, std::size_t limit, std::size_t& end, Visit&& visit) const {
  constexpr std::size_t header_length = 12;
  limit = limit < m_.size() ? limit : m_.size();
  std::size_t wire_length = 1;  // the final zero
  std::size_t run_start = at;   // where the labels read since the last jump begin
  bool jumped = false;
  for (;;) {
    if (at >= limit) return Error::message("name cut short");
    const std::uint8_t length = m_[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 2 > limit) return Error::message("compression pointer cut short");
      const std::size_t target = static_cast<std::size_t>(u16(at) & 0x3FFF);
      // A pointer must lead before the labels it follows: every jump lands
      // earlier than the last, so no walk can loop.
      if (target >= run_start) return Error::message("compression pointer that does not point back");
      if (target < header_length) return Error::message("compression pointer into the header");
      // No encoder points at a pointer; refusing it bounds the walk by the
      // labels of one name.
      if (jumped && at == run_start) return Error::message("compression pointer to a pointer");
      if (!jumped) end = at + 2;
      jumped = true;
      at = run_start = target;
      // The bytes a pointer leads to belong to some earlier part of the
      // message: only the message's end bounds them.
      limit = m_.size();
      continue;
    }
    if (length > 63) return Error::message("label type that is neither a length nor a pointer");
    if (length == 0) {
      if (!jumped) end = at + 1;
      return {};
    }
    wire_length += 1u + length;
    if (wire_length > DNS_MAX_NAME_LENGTH) return Error::message("name longer than 255 bytes");
    if (at + 1 + length > limit) return Error::message("label cut short");
    if (!visit(std::string_view(reinterpret_cast<const char*>(m_.data() + at + 1), length))) return {};
    at += 1u + length;
  }
}

// Reads the whole message: a 12-byte header, QDCOUNT questions, then
// ANCOUNT + NSCOUNT + ARCOUNT records whose data must lie inside the message.
// Bytes after the last record are an error too, as is a count that promises
// more than the message holds. The error says what was wrong, for people.
Result<DnsMessage> read_dns_message(std::span<const std::uint8_t> message);

// True when the two labels are equal, ASCII letters compared without case.
bool same_dns_label(std::string_view a, std::string_view b);

}  // namespace corvos::find
