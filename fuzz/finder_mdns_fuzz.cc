// The finder's mDNS decoder, two ways on every input.
// As a datagram: never a crash, a hang or a read out of bounds; a sighting
// has a host name of one label and an address or a MAC; and since a DNS
// message must be used up exactly, the same bytes cut short, or with one
// byte more, are malformed.
// As an identity (the payload targets' input form): the daemon's
// announcement for it reads back as the daemon wrote it, TXT values cut to
// what a 255-byte string holds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"
#include "fuzz_support.h"
#include "identity_input.h"

using namespace corvos;
using namespace corvos::find;
using namespace corvos::fuzz;

namespace {

bool malformed(const Decoded& d) {
  const auto* skipped = std::get_if<Skipped>(&d);
  return skipped && skipped->malformed;
}

void check_datagram(std::span<const std::uint8_t> datagram) {
  const Decoded decoded = decode_mdns(datagram);
  if (const auto* skipped = std::get_if<Skipped>(&decoded)) {
    FUZZ_CHECK(!skipped->reason.empty(), std::string_view("empty reason"));
    if (datagram.size() > MAX_MDNS_DATAGRAM) FUZZ_CHECK(!skipped->malformed, skipped->reason);
    return;
  }
  const Sighting& s = std::get<Sighting>(decoded);
  FUZZ_CHECK(s.channel == Channel::mdns, std::string_view("channel"));
  FUZZ_CHECK(s.hostname && !s.hostname->empty() && s.hostname->size() <= 63, s.hostname.value_or(""));
  FUZZ_CHECK(s.ip || s.mac, std::string_view("neither ip nor mac"));
  FUZZ_CHECK(!s.uptime_s, std::string_view("uptime from mDNS"));

  FUZZ_CHECK(malformed(decode_mdns(datagram.first(datagram.size() - 1))), std::string_view("cut by one"));
  FUZZ_CHECK(malformed(decode_mdns(datagram.first(datagram.size() / 2))), std::string_view("cut in half"));
  if (datagram.size() < MAX_MDNS_DATAGRAM) {
    std::vector<std::uint8_t> longer(datagram.begin(), datagram.end());
    longer.push_back(0);
    FUZZ_CHECK(malformed(decode_mdns(longer)), std::string_view("one byte more"));
  }
}

std::string cut(std::string_view key, const std::string& value) { return value.substr(0, 255 - key.size()); }

void check_round_trip(std::string_view in) {
  const IdentityInput input = identity_input(in);
  const DeviceIdentity& id = input.identity;
  const std::uint16_t port = decimal<std::uint16_t>(input.number).value_or(8080);
  const Bytes message = build_mdns_announcement(id, port);
  const Decoded decoded = decode_mdns(message);
  if (message.size() > MAX_MDNS_DATAGRAM) {
    FUZZ_CHECK(std::holds_alternative<Skipped>(decoded), std::string_view("too long, read anyway"));
    return;
  }
  // The address, the MAC and the corvd state (as the TXT strings carry
  // them) must have their form, or the whole announcement is refused.
  const std::string corvd = cut("corvd=", id.corvd_status);
  if (!parse_dotted_quad(cut("ip=", id.ip)) || !is_mac_text(cut("mac=", id.mac)) ||
      (corvd != "alive" && corvd != "dead")) {
    FUZZ_CHECK(malformed(decoded), std::string_view("a field out of form, read anyway"));
    return;
  }
  const auto* s = std::get_if<Sighting>(&decoded);
  if (!s) fail("announcement not read", std::get<Skipped>(decoded).reason);

  // The A record carries the address when it is a usable dotted quad; it
  // prints back as the same text, which has no leading zeros.
  in_addr address{};
  const bool quad = id.ip.find('\0') == std::string::npos &&
                    inet_pton(AF_INET, id.ip.c_str(), &address) == 1 && address.s_addr != 0;
  FUZZ_CHECK(s->ip == (quad ? id.ip : cut("ip=", id.ip)), s->ip.value_or("(none)"));
  FUZZ_CHECK(s->hostname == sanitize_dns_label(id.hostname), s->hostname.value_or("(none)"));
  FUZZ_CHECK(s->model == cut("model=", id.model), s->model.value_or("(none)"));
  FUZZ_CHECK(s->platform == cut("platform=", id.platform), s->platform.value_or("(none)"));
  FUZZ_CHECK(s->mac == cut("mac=", id.mac), s->mac.value_or("(none)"));
  FUZZ_CHECK(s->corvd_status == cut("corvd=", id.corvd_status), s->corvd_status.value_or("(none)"));
  FUZZ_CHECK(s->api_port == port, input.number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_datagram({data, size});
  check_round_trip(as_text(data, size));
  return 0;
}
