/*
 * Parses a DNS message into its header fields, plus the offsets of the name and data of each
 * answer, authority and additional record. Any count or length that the bytes do not bear out is
 * rejected. Questions are walked only to find where they end. Records keep offsets rather than
 * copies, so callers read names and data afterwards through a DnsReader over the same bytes.
 * read_name and name_is drive the same walk_name template with different visitors.
 */
#include "finder/dns_message.h"

#include <algorithm>
#include <utility>

namespace corvos::find {
namespace {

constexpr std::size_t HEADER_LENGTH = 12;
// NAME (at least one byte) + TYPE, CLASS, TTL, RDLENGTH.
constexpr std::size_t MIN_RECORD_LENGTH = 1 + 10;

Error bad(std::string text) { return Error::message(std::move(text)); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint16_t DnsReader::u16(std::size_t at) const {
  // Big-endian: the bytes 0x01 0x02 give 258. There is no bounds check here, so the caller must
  // already know that at + 1 lies inside the message.
  return static_cast<std::uint16_t>(m_[at] << 8 | m_[at + 1]);
}

std::uint32_t DnsReader::u32(std::size_t at) const { return std::uint32_t{u16(at)} << 16 | u16(at + 2); }

Result<DnsName> DnsReader::read_name(std::size_t at, std::size_t limit, std::size_t& end) const {
  DnsName name;
  const Status walked = walk_name(at, limit, end, [&](std::string_view label) {
    name.emplace_back(label);
    return true;
  });
  if (!walked) return walked.error();
  return name;
}

bool DnsReader::name_is(std::size_t at, std::span<const std::string_view> labels) const {
  std::size_t index = 0;
  bool same = true;
  std::size_t end = 0;
  const Status walked = walk_name(at, m_.size(), end, [&](std::string_view label) {
    // Fails on a mismatch or on a label beyond the wanted ones. Returning false ends the walk as a
    // success, so same, not walked, carries the answer.
    same = index < labels.size() && same_dns_label(label, labels[index++]);
    return same;
  });
  // The index check rejects a name that has fewer labels than wanted.
  return walked && same && index == labels.size();
}

Result<DnsMessage> read_dns_message(std::span<const std::uint8_t> bytes) {
  const DnsReader reader(bytes);
  if (bytes.size() < HEADER_LENGTH) return bad("shorter than a DNS header");
  DnsMessage message;
  message.id = reader.u16(0);
  message.flags = reader.u16(2);
  const std::size_t questions = reader.u16(4);
  // Summed in size_t, so three 16-bit counts cannot wrap.
  const std::size_t records = std::size_t{reader.u16(6)} + reader.u16(8) + reader.u16(10);

  std::size_t at = HEADER_LENGTH;
  for (std::size_t i = 0; i < questions; ++i) {
    std::size_t end = 0;
    const Status name = reader.walk_name(at, bytes.size(), end, [](std::string_view) { return true; });
    if (!name) return name.error();
    if (end + 4 > bytes.size()) return bad("question cut short");
    at = end + 4;
  }

  // The counts are only promises: reserve no more than the bytes could hold.
  message.records.reserve(std::min(records, (bytes.size() - at) / MIN_RECORD_LENGTH));
  for (std::size_t i = 0; i < records; ++i) {
    if (at >= bytes.size()) return bad("fewer records than the header counts");
    DnsRecord record;
    record.name_offset = at;
    std::size_t end = 0;
    const Status name = reader.walk_name(at, bytes.size(), end, [](std::string_view) { return true; });
    if (!name) return name.error();
    if (end + 10 > bytes.size()) return bad("record cut short");
    record.type = reader.u16(end);
    record.rrclass = reader.u16(end + 2);
    record.ttl = reader.u32(end + 4);
    record.rdata_length = reader.u16(end + 8);
    record.rdata_offset = end + 10;
    // Written as a subtraction so that a large length cannot overflow. The check above keeps
    // rdata_offset within the size.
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
  // Labels of different lengths compare unequal, and bytes outside A–Z must match exactly.
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace corvos::find
