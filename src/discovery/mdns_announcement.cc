/*
 * Builds an mDNS announcement: a DNS response with no questions whose answers are a PTR, SRV and
 * TXT record for the device's service instance and, when its address parses, an A record for its
 * host name. Each record is written by begin_record, which leaves RDLENGTH zero and returns its
 * offset. The data is appended right after in the same buffer, and end_record patches the length
 * from what was added, so nothing may be written between the two. ANCOUNT is likewise patched
 * last, once the number of records is known. Names pass through sanitize_dns_label label by label,
 * and all integers are written big-endian.
 */
#include "discovery/mdns_announcement.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace corvos {
namespace {

constexpr std::string_view SERVICE_TYPE = "_corvos._udp.local";
constexpr std::string_view FALLBACK_LABEL = "corvos";
constexpr std::size_t MAX_LABEL = 63;
constexpr std::size_t MAX_TXT_STRING = 255;
// Seconds each record may be cached.
constexpr std::uint32_t TTL = 120;
constexpr std::uint16_t CLASS_IN = 0x0001;
constexpr std::uint16_t CLASS_IN_FLUSH = 0x8001;  // class IN with the cache-flush bit
// Response and authoritative-answer bits of the DNS flags field.
constexpr std::uint16_t FLAGS_AUTHORITATIVE_RESPONSE = 0x8400;
constexpr std::uint8_t TYPE_A = 1;
constexpr std::uint8_t TYPE_PTR = 12;
constexpr std::uint8_t TYPE_TXT = 16;
constexpr std::uint8_t TYPE_SRV = 33;
constexpr std::size_t ANCOUNT_OFFSET = 6;

// Underscore is kept so service labels such as _udp survive; every other ASCII byte becomes a
// dash.
bool is_label_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void patch_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Trailing dots are dropped, so a name ending in a dot encodes the same as one without. An empty
// piece between dots sanitizes to the fallback label, never a zero length that would end the name
// early, so "a..b" encodes as a, the fallback label, then b. Names are never compressed.
void put_dns_name(Bytes& out, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string label = sanitize_dns_label(name.substr(0, dot));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    put_text(out, label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // The root label ends the name.
  out.push_back(0);
}

// Writes NAME, TYPE, CLASS, TTL and a zero RDLENGTH; returns where RDLENGTH
// sits, for end_record to fill in once the data follows in the same buffer.
std::size_t begin_record(Bytes& out, std::string_view name, std::uint8_t type, std::uint16_t cls) {
  put_dns_name(out, name);
  put_u16(out, type);
  put_u16(out, cls);
  put_u32(out, TTL);
  const std::size_t at = out.size();
  put_u16(out, 0);
  return at;
}

void end_record(Bytes& out, std::size_t rdlength_at) {
  // RDLENGTH counts the bytes after its own two-byte field, capped at 0xFFFF.
  const std::size_t length = out.size() - (rdlength_at + 2);
  patch_u16(out, rdlength_at, static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF)));
}

// One character-string: a length byte, then at most 255 bytes of the text,
// cut by bytes even inside a multi-byte character.
void put_txt_string(Bytes& out, std::string_view key, std::string_view value) {
  // A key always fits, and the value takes what is left: "model=" with a 300-byte model keeps 249
  // bytes of it.
  const std::size_t size = std::min(key.size() + value.size(), MAX_TXT_STRING);
  out.push_back(static_cast<std::uint8_t>(size));
  put_text(out, key.substr(0, size));
  if (size > key.size()) put_text(out, value.substr(0, size - key.size()));
}

}  // namespace

// Bytes below 0x80 stay only if they are letters, digits or underscore; each multi-byte UTF-8
// character, and each byte that does not decode, becomes one dash, so "Rig #7" gives "Rig--7".
std::string sanitize_dns_label(std::string_view text) {
  std::string label;
  label.reserve(MAX_LABEL);
  while (!text.empty() && label.size() < MAX_LABEL) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      label.push_back(is_label_char(c) ? static_cast<char>(c) : '-');
      text.remove_prefix(1);
      continue;
    }
    const auto decoded = decode_utf8(text);
    label.push_back('-');
    // Skips the whole decoded character, or a single byte when decoding fails, so the loop always
    // advances.
    text.remove_prefix(decoded ? decoded->length : 1);
  }
  // The 63-character cut comes before the dashes are trimmed, so a text that
  // starts with dashes gives a shorter label.
  const std::size_t first = label.find_first_not_of('-');
  // An empty or all-dash result falls back to the fixed label, so a label is never empty.
  if (first == std::string::npos) return std::string(FALLBACK_LABEL);
  const std::size_t last = label.find_last_not_of('-');
  return label.substr(first, last - first + 1);
}

Bytes encode_dns_name(std::string_view name) {
  Bytes out;
  out.reserve(name.size() + 8);
  put_dns_name(out, name);
  return out;
}

// Always uses the cache-flush class, and cuts the data to 65,535 bytes so RDLENGTH stays exact.
void append_resource_record(Bytes& message, std::string_view name, std::uint8_t type, Bytes data) {
  const std::size_t at = begin_record(message, name, type, CLASS_IN_FLUSH);
  const std::size_t kept = std::min<std::size_t>(data.size(), 0xFFFF);
  message.insert(message.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
  end_record(message, at);
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Checking the digit count before summing keeps the value to three digits.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t d = 0; d < digits; ++d) value = value * 10 + static_cast<unsigned>(text[d] - '0');
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return bytes;
}

Bytes build_mdns_announcement(const DeviceIdentity& identity, std::uint16_t api_port) {
  // A hostname of "rig07" gives the instance rig07 under the service type and the host
  // rig07.local.
  const std::string label = sanitize_dns_label(identity.hostname);
  std::string instance_name = label;
  instance_name.append(".").append(SERVICE_TYPE);
  std::string host_name = label;
  host_name.append(".local");

  // Five characters hold 65535, the largest port, so to_chars cannot run out of room.
  char port_digits[5];
  const auto port_end = std::to_chars(std::begin(port_digits), std::end(port_digits), api_port).ptr;
  const std::string_view port_text(port_digits, static_cast<std::size_t>(port_end - port_digits));

  const std::optional<std::array<std::uint8_t, 4>> address = parse_dotted_quad(identity.ip);
  // No A record is sent when the ip does not parse or is 0.0.0.0.
  const bool has_a = address && *address != std::array<std::uint8_t, 4>{0, 0, 0, 0};

  // Everything but the TXT values fits in 640 bytes: a label of at most 63
  // bytes in five names, fixed fields, the TXT keys and the port.
  std::size_t size = 640;
  for (const std::string* text : {&identity.model, &identity.platform, &identity.ip,
                                  &identity.mac, &identity.corvd_status}) {
    // Each TXT value adds at most 255 bytes; the total only reserves capacity, so a low guess
    // costs a reallocation and nothing more.
    size += std::min(text->size(), MAX_TXT_STRING);
  }
  Bytes out;
  out.reserve(size);

  put_u16(out, 0);  // ID
  put_u16(out, FLAGS_AUTHORITATIVE_RESPONSE);
  put_u16(out, 0);  // QDCOUNT
  put_u16(out, 0);  // ANCOUNT, filled in at the end
  put_u16(out, 0);  // NSCOUNT
  put_u16(out, 0);  // ARCOUNT

  // The PTR record is shared among every instance of the service, so it goes
  // out without the cache-flush bit.
  std::size_t at = begin_record(out, SERVICE_TYPE, TYPE_PTR, CLASS_IN);
  put_dns_name(out, instance_name);
  end_record(out, at);

  at = begin_record(out, instance_name, TYPE_SRV, CLASS_IN_FLUSH);
  put_u16(out, 0);  // priority
  put_u16(out, 0);  // weight
  put_u16(out, api_port);
  put_dns_name(out, host_name);
  end_record(out, at);

  at = begin_record(out, instance_name, TYPE_TXT, CLASS_IN_FLUSH);
  put_txt_string(out, "model=", identity.model);
  put_txt_string(out, "platform=", identity.platform);
  put_txt_string(out, "ip=", identity.ip);
  put_txt_string(out, "mac=", identity.mac);
  put_txt_string(out, "api_port=", port_text);
  put_txt_string(out, "corvd=", identity.corvd_status);
  end_record(out, at);

  // PTR, SRV and TXT always go out, so ANCOUNT is 3, or 4 with the A record.
  std::uint16_t answers = 3;
  if (has_a) {
    at = begin_record(out, host_name, TYPE_A, CLASS_IN_FLUSH);
    out.insert(out.end(), address->begin(), address->end());
    end_record(out, at);
    ++answers;
  }
  // ANCOUNT follows the two-byte ID, flags and QDCOUNT, at offset 6.
  patch_u16(out, ANCOUNT_OFFSET, answers);
  return out;
}

}  // namespace corvos
