// The _corvos._udp.local announcement: the instance its PTR names, that
// instance's SRV and TXT records and the A record of the SRV's target.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "finder/dns_message.h"
#include "finder/sighting.h"

namespace corvos::find {
namespace {

constexpr std::array<std::string_view, 3> SERVICE_TYPE = {"_corvos", "_udp", "local"};
constexpr std::uint16_t QR_RESPONSE = 0x8000;
constexpr std::uint16_t OPCODE_BITS = 0x7800;
constexpr std::uint16_t RCODE_BITS = 0x000F;

Skipped malformed(std::string reason) { return Skipped{true, "mDNS: " + reason}; }

// A record worth reading: class IN (with or without the cache-flush bit)
// and a TTL above zero (a TTL of zero withdraws a record).
bool live_in_record(const DnsRecord& record, std::uint16_t type) {
  return record.type == type && (record.rrclass & 0x7FFF) == DNS_CLASS_IN && record.ttl > 0;
}

// Walks the whole name at `at` and tells whether it is "<instance
// label>._corvos._udp.local", copying nothing: most names on a busy network
// are someone else's. The name's own bytes must end exactly at `limit`
// when `exact` is set (a name that fills a record's data).
Result<bool> is_instance_name(const DnsReader& reader, std::size_t at, std::size_t limit, bool exact) {
  std::size_t count = 0;
  bool match = true;
  std::size_t end = 0;
  const Status walked = reader.walk_name(at, limit, end, [&](std::string_view label) {
    if (count > 0)
      match = match && count <= SERVICE_TYPE.size() && same_dns_label(label, SERVICE_TYPE[count - 1]);
    ++count;
    return true;
  });
  if (!walked) return walked.error();
  if (exact && end != limit) return Error::message("record data longer than its name");
  return match && count == SERVICE_TYPE.size() + 1;
}

std::vector<std::string_view> views(const DnsName& name) { return {name.begin(), name.end()}; }

// A name that fills the record data exactly.
Result<DnsName> rdata_name(const DnsReader& reader, const DnsRecord& record, std::size_t skip) {
  const std::size_t start = record.rdata_offset + skip;
  const std::size_t limit = record.rdata_offset + record.rdata_length;
  std::size_t end = 0;
  auto name = reader.read_name(start, limit, end);
  if (name && end != limit) return Error::message("record data longer than its name");
  return name;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The TXT keys the daemon writes.
enum TxtKey : std::size_t { MODEL, PLATFORM, IP, MAC, API_PORT, CORVD, TXT_KEYS };
constexpr std::array<std::string_view, TXT_KEYS> TXT_KEY_TEXTS = {"model", "platform", "ip",
                                                                  "mac",   "api_port", "corvd"};

// The character-strings of a TXT record, which must fill its data exactly.
// Keys are matched without case and the first of a repeated key counts; a
// string without "=" (a flag) and unknown keys are passed over.
bool read_txt(const DnsReader& reader, const DnsRecord& record,
              std::array<std::optional<std::string>, TXT_KEYS>& values) {
  const auto data = reader.bytes(record.rdata_offset, record.rdata_length);
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t length = data[at++];
    if (length > data.size() - at) return false;
    const std::string_view entry(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view key = entry.substr(0, equals);
    for (std::size_t k = 0; k < TXT_KEYS; ++k) {
      if (!values[k] && same_dns_label(key, TXT_KEY_TEXTS[k])) {
        values[k] = std::string(entry.substr(equals + 1));
      }
    }
  }
  return true;
}

std::string dotted_quad(std::span<const std::uint8_t> four) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(four[i]);
  }
  return out;
}

Decoded decode(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_MDNS_DATAGRAM) return Skipped{false, "mDNS: datagram too long"};
  auto read = read_dns_message(datagram);
  if (!read) return malformed(read.error().text);
  const DnsMessage& message = read.value();
  if ((message.flags & QR_RESPONSE) == 0) return Skipped{false, "mDNS: a query"};
  if ((message.flags & (OPCODE_BITS | RCODE_BITS)) != 0) {
    return Skipped{false, "mDNS: not a standard response"};
  }
  const DnsReader reader(datagram);

  // The instance: the one the first PTR of the service names; without one,
  // the owner of the first SRV or TXT record of the service. Records about
  // any other instance are passed over.
  std::optional<std::size_t> instance_at;
  for (const DnsRecord& record : message.records) {
    if (!live_in_record(record, DNS_TYPE_PTR) || !reader.name_is(record.name_offset, SERVICE_TYPE)) continue;
    const auto is_instance =
        is_instance_name(reader, record.rdata_offset, record.rdata_offset + record.rdata_length, true);
    if (!is_instance) return malformed("PTR: " + is_instance.error().text);
    if (is_instance.value()) {
      instance_at = record.rdata_offset;
      break;
    }
  }
  for (const DnsRecord& record : message.records) {
    if (instance_at) break;
    if (!live_in_record(record, DNS_TYPE_SRV) && !live_in_record(record, DNS_TYPE_TXT)) continue;
    const auto is_instance = is_instance_name(reader, record.name_offset, reader.size(), false);
    if (is_instance && is_instance.value()) instance_at = record.name_offset;
  }
  if (!instance_at) return Skipped{false, "mDNS: nothing about _corvos._udp.local"};
  std::size_t end = 0;
  const auto instance = reader.read_name(*instance_at, reader.size(), end);
  if (!instance) return malformed(instance.error().text);

  const std::vector<std::string_view> instance_labels = views(instance.value());
  std::optional<std::uint16_t> srv_port;
  std::optional<DnsName> target;
  std::array<std::optional<std::string>, TXT_KEYS> txt;
  bool txt_read = false;
  for (const DnsRecord& record : message.records) {
    if (!reader.name_is(record.name_offset, instance_labels)) continue;
    if (!srv_port && live_in_record(record, DNS_TYPE_SRV)) {
      // priority, weight, port, then the target host.
      if (record.rdata_length < 7) return malformed("SRV record too short");
      auto host = rdata_name(reader, record, 6);
      if (!host) return malformed("SRV: " + host.error().text);
      srv_port = reader.u16(record.rdata_offset + 4);
      target = std::move(host).value();
    } else if (!txt_read && live_in_record(record, DNS_TYPE_TXT)) {
      if (!read_txt(reader, record, txt)) return malformed("TXT string runs past its record");
      txt_read = true;
    }
  }
  // Without an SRV, the host is where the daemon puts it: "<label>.local".
  if (!target) target = DnsName{instance.value().front(), "local"};

  const std::vector<std::string_view> target_labels = views(*target);
  std::optional<std::string> address;
  for (const DnsRecord& record : message.records) {
    if (!live_in_record(record, DNS_TYPE_A) || !reader.name_is(record.name_offset, target_labels)) continue;
    if (record.rdata_length != 4) return malformed("A record data is not four bytes");
    address = dotted_quad(reader.bytes(record.rdata_offset, 4));
    break;
  }

  Sighting sighting;
  sighting.channel = Channel::mdns;
  // The instance label is the host name as the daemon sanitized it into one
  // DNS label ("." became "-", cut to 63): not always the machine's own host
  // name. The beacon carries that one; when both are known the finder
  // prefers the beacon's.
  sighting.hostname = instance.value().front();
  sighting.hostname_is_label = true;
  // The A record is the address the network was told; the TXT "ip" is the
  // daemon's own text, there also when it has no address (0.0.0.0).
  sighting.ip = address ? std::move(address) : std::move(txt[IP]);
  sighting.mac = std::move(txt[MAC]);
  sighting.model = std::move(txt[MODEL]);
  sighting.platform = std::move(txt[PLATFORM]);
  sighting.corvd_status = std::move(txt[CORVD]);
  if (txt[API_PORT]) {
    sighting.api_port = port_number(*txt[API_PORT]);
    if (!sighting.api_port) return malformed("TXT api_port is not a port number");
  } else {
    sighting.api_port = srv_port;
  }
  if (!sighting.ip && !sighting.mac) return Skipped{false, "mDNS: the instance names no address"};
  return checked_forms(std::move(sighting), "mDNS");
}

}  // namespace

Decoded decode_mdns(std::span<const std::uint8_t> datagram) {
  try {
    return decode(datagram);
  } catch (...) {
    return Skipped{true, "mDNS: could not be read"};
  }
}

}  // namespace corvos::find
