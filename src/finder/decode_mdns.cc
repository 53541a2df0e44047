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

#include "finder/dns_message.h"
#include "finder/sighting.h"

namespace corvos::find {
namespace {

const DnsName SERVICE_TYPE = {"_corvos", "_udp", "local"};
constexpr std::uint16_t QR_RESPONSE = 0x8000;
constexpr std::uint16_t OPCODE_BITS = 0x7800;
constexpr std::uint16_t RCODE_BITS = 0x000F;

Skipped malformed(std::string reason) { return Skipped{true, "mDNS: " + reason}; }

// A record worth reading: class IN (with or without the cache-flush bit)
// and a TTL above zero (a TTL of zero withdraws a record).
bool live_in_record(const DnsRecord& record, std::uint16_t type) {
  return record.type == type && (record.rrclass & 0x7FFF) == DNS_CLASS_IN && record.ttl > 0;
}

// "<instance label>._corvos._udp.local"
bool is_instance_name(const DnsName& name) {
  return name.size() == SERVICE_TYPE.size() + 1 &&
         std::equal(SERVICE_TYPE.begin(), SERVICE_TYPE.end(), name.begin() + 1,
                    [](const std::string& a, const std::string& b) { return same_dns_label(a, b); });
}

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
  std::optional<DnsName> instance;
  for (const DnsRecord& record : message.records) {
    if (!live_in_record(record, DNS_TYPE_PTR) || !same_dns_name(record.name, SERVICE_TYPE)) continue;
    auto target = rdata_name(reader, record, 0);
    if (!target) return malformed("PTR: " + target.error().text);
    if (is_instance_name(target.value())) {
      instance = std::move(target).value();
      break;
    }
  }
  for (const DnsRecord& record : message.records) {
    if (instance) break;
    if ((live_in_record(record, DNS_TYPE_SRV) || live_in_record(record, DNS_TYPE_TXT)) &&
        is_instance_name(record.name)) {
      instance = record.name;
    }
  }
  if (!instance) return Skipped{false, "mDNS: nothing about _corvos._udp.local"};

  std::optional<std::uint16_t> srv_port;
  std::optional<DnsName> target;
  std::array<std::optional<std::string>, TXT_KEYS> txt;
  bool txt_read = false;
  for (const DnsRecord& record : message.records) {
    if (!same_dns_name(record.name, *instance)) continue;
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
  if (!target) target = DnsName{instance->front(), "local"};

  std::optional<std::string> address;
  for (const DnsRecord& record : message.records) {
    if (!live_in_record(record, DNS_TYPE_A) || !same_dns_name(record.name, *target)) continue;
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
  sighting.hostname = instance->front();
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
  return sighting;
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
