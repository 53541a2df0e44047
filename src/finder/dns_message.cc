#include "finder/dns_message.h"

#include <algorithm>
#include <utility>

namespace corvos::find {
namespace {

constexpr std::size_t HEADER_LENGTH = 12;
// NAME (at least one byte) + TYPE, CLASS, TTL, RDLENGTH.
constexpr std::size_t MIN_RECORD_LENGTH = 1 + 10;
constexpr std::uint8_t POINTER_BITS = 0xC0;
constexpr std::size_t MAX_LABEL_LENGTH = 63;

Error bad(std::string text) { return Error::message(std::move(text)); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint16_t DnsReader::u16(std::size_t at) const {
  return static_cast<std::uint16_t>(m_[at] << 8 | m_[at + 1]);
}

std::uint32_t DnsReader::u32(std::size_t at) const {
  return std::uint32_t{u16(at)} << 16 | u16(at + 2);
}

Result<DnsName> DnsReader::read_name(std::size_t at, std::size_t limit, std::size_t& end) const {
  limit = std::min(limit, m_.size());
  DnsName name;
  std::size_t wire_length = 1;  // the final zero
  std::size_t run_start = at;   // where the labels read since the last jump begin
  bool jumped = false;
  for (;;) {
    if (at >= limit) return bad("name cut short");
    const std::uint8_t length = m_[at];
    if ((length & POINTER_BITS) == POINTER_BITS) {
      if (at + 2 > limit) return bad("compression pointer cut short");
      const std::size_t target = static_cast<std::size_t>(u16(at) & 0x3FFF);
      // A pointer must lead before the labels it follows: every jump lands
      // earlier than the last, so no walk can loop.
      if (target >= run_start) return bad("compression pointer that does not point back");
      if (target < HEADER_LENGTH) return bad("compression pointer into the header");
      if (!jumped) end = at + 2;
      jumped = true;
      at = run_start = target;
      // The bytes a pointer leads to belong to some earlier part of the
      // message: only the message's end bounds them.
      limit = m_.size();
      continue;
    }
    if (length > MAX_LABEL_LENGTH) return bad("label type that is neither a length nor a pointer");
    if (length == 0) {
      if (!jumped) end = at + 1;
      return name;
    }
    wire_length += 1u + length;
    if (wire_length > DNS_MAX_NAME_LENGTH) return bad("name longer than 255 bytes");
    if (at + 1 + length > limit) return bad("label cut short");
    name.emplace_back(reinterpret_cast<const char*>(m_.data() + at + 1), length);
    at += 1u + length;
  }
}

Result<DnsMessage> read_dns_message(std::span<const std::uint8_t> bytes) {
  const DnsReader reader(bytes);
  if (bytes.size() < HEADER_LENGTH) return bad("shorter than a DNS header");
  DnsMessage message;
  message.id = reader.u16(0);
  message.flags = reader.u16(2);
  const std::size_t questions = reader.u16(4);
  const std::size_t records = std::size_t{reader.u16(6)} + reader.u16(8) + reader.u16(10);

  std::size_t at = HEADER_LENGTH;
  for (std::size_t i = 0; i < questions; ++i) {
    std::size_t end = 0;
    if (auto name = reader.read_name(at, bytes.size(), end); !name) return name.error();
    if (end + 4 > bytes.size()) return bad("question cut short");
    at = end + 4;
  }

  // The counts are only promises: reserve no more than the bytes could hold.
  message.records.reserve(std::min(records, (bytes.size() - at) / MIN_RECORD_LENGTH));
  for (std::size_t i = 0; i < records; ++i) {
    if (at >= bytes.size()) return bad("fewer records than the header counts");
    DnsRecord record;
    std::size_t end = 0;
    auto name = reader.read_name(at, bytes.size(), end);
    if (!name) return name.error();
    record.name = std::move(name).value();
    if (end + 10 > bytes.size()) return bad("record cut short");
    record.type = reader.u16(end);
    record.rrclass = reader.u16(end + 2);
    record.ttl = reader.u32(end + 4);
    record.rdata_length = reader.u16(end + 8);
    record.rdata_offset = end + 10;
    if (record.rdata_length > bytes.size() - record.rdata_offset) {
      return bad("record data runs past the message");
    }
    at = record.rdata_offset + record.rdata_length;
    message.records.push_back(std::move(record));
  }
  if (at != bytes.size()) return bad("bytes after the last record");
  return message;
}

bool same_dns_label(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool same_dns_name(const DnsName& a, const DnsName& b) {
  return std::ranges::equal(a, b, [](const std::string& x, const std::string& y) {
    return same_dns_label(x, y);
  });
}

}  // namespace corvos::find
