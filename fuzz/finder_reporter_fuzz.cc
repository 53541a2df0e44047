// The finder's IP Reporter decoder, two ways on every input.
// As a datagram: a sighting's fields put back together give the datagram
// byte for byte ("ipmac:<ip>,<mac>", "<ip>,<mac>" or "<model>,<ip>,<mac>"),
// with an address that inet_pton reads and a MAC of six hex pairs; only a
// datagram that begins with "ipmac:" is ever malformed.
// As an identity (the payload targets' input form): the daemon's two
// replies read back whenever its address and MAC are well formed.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "discovery/ip_reporter.h"
#include "finder/sighting.h"
#include "fuzz_support.h"
#include "identity_input.h"

using namespace corvos;
using namespace corvos::find;
using namespace corvos::fuzz;

namespace {

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool good_mac(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !hex(mac[i])) return false;
  }
  return true;
}

bool good_ip(const std::string& ip) {
  in_addr address{};
  return ip.find('\0') == std::string::npos && inet_pton(AF_INET, ip.c_str(), &address) == 1;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check_datagram(std::string_view text) {
  const Decoded decoded = decode_reporter_datagram(bytes(text), Channel::report);
  if (const auto* skipped = std::get_if<Skipped>(&decoded)) {
    if (skipped->malformed) FUZZ_CHECK(text.starts_with("ipmac:"), text);
    return;
  }
  const Sighting& s = std::get<Sighting>(decoded);
  FUZZ_CHECK(s.channel == Channel::report, std::string_view("channel"));
  FUZZ_CHECK(s.ip && good_ip(*s.ip), text);
  FUZZ_CHECK(s.mac && good_mac(*s.mac), text);
  const std::string pair = *s.ip + "," + *s.mac;
  const bool rebuilt = s.model ? text == *s.model + "," + pair : text == pair || text == "ipmac:" + pair;
  FUZZ_CHECK(rebuilt, text);
  FUZZ_CHECK(text.size() <= MAX_REPORTER_DATAGRAM, std::string_view("too long, read anyway"));
}

void check_round_trip(std::string_view in) {
  const DeviceIdentity id = identity_input(in).identity;
  const std::string reply = ipmac_line(id);
  const std::string report = reporter_line(id);
  const Decoded from_reply = decode_reporter_datagram(bytes(reply), Channel::reply);
  const Decoded from_report = decode_reporter_datagram(bytes(report), Channel::report);
  if (!good_ip(id.ip) || !good_mac(id.mac)) {
    // A broken reply is read only when the whole line is a report line
    // (its model beginning with "ipmac:").
    if (const auto* r = std::get_if<Sighting>(&from_reply)) FUZZ_CHECK(r->model.has_value(), reply);
    return;
  }
  const auto* r = std::get_if<Sighting>(&from_reply);
  FUZZ_CHECK(r && r->channel == Channel::reply && r->ip == id.ip && r->mac == id.mac && !r->model, reply);
  if (report.size() > MAX_REPORTER_DATAGRAM) return;
  const auto* s = std::get_if<Sighting>(&from_report);
  FUZZ_CHECK(s && s->ip == id.ip && s->mac == id.mac && s->model == id.model, report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_datagram(as_text(data, size));
  check_round_trip(as_text(data, size));
  return 0;
}
