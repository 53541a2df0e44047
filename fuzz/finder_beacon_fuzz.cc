// The finder's beacon decoder, two ways on every input.
// As a datagram: never a crash or an escaped exception; a sighting comes
// only from UTF-8 text (checked here by a decoder of our own), its texts are
// UTF-8 too, and it names an address or a MAC.
// As an identity (the payload targets' input form): the daemon's beacon for
// it reads back field for field when its texts are UTF-8, and is malformed
// when one is not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/text.h"
#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"
#include "fuzz_support.h"
#include "identity_input.h"

using namespace corvos;
using namespace corvos::find;
using namespace corvos::fuzz;

namespace {

class FixedWallClock final : public Clock {
 public:
  Instant now() const override { return Instant{}; }
  WallTime wall_now() const override { return WallTime{} + std::chrono::seconds(1767225600); }
  void sleep_for(std::chrono::nanoseconds) override {}
};

bool utf8_or_absent(const std::optional<std::string>& text) { return !text || valid_utf8(*text); }

void check_datagram(std::span<const std::uint8_t> datagram) {
  const Decoded decoded = decode_beacon(datagram);
  const auto* s = std::get_if<Sighting>(&decoded);
  if (!s) {
    FUZZ_CHECK(!std::get<Skipped>(decoded).reason.empty(), std::string_view("empty reason"));
    return;
  }
  FUZZ_CHECK(datagram.size() <= MAX_BEACON_DATAGRAM, std::string_view("too long, read anyway"));
  FUZZ_CHECK(valid_utf8(as_text(datagram.data(), datagram.size())),
             std::string_view("not UTF-8, read anyway"));
  FUZZ_CHECK(s->channel == Channel::beacon, std::string_view("channel"));
  FUZZ_CHECK(s->ip || s->mac, std::string_view("neither ip nor mac"));
  FUZZ_CHECK(!s->api_port, std::string_view("api_port from the beacon"));
  for (const auto* text : {&s->ip, &s->mac, &s->model, &s->hostname, &s->platform, &s->corvd_status}) {
    FUZZ_CHECK(utf8_or_absent(*text), text->value_or(""));
  }
}

void check_round_trip(std::string_view in) {
  const DeviceIdentity id = identity_input(in).identity;
  const std::string doc = render_beacon(id, FixedWallClock());
  const Decoded decoded = decode_beacon({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
  const bool texts_valid = valid_utf8(id.hostname) && valid_utf8(id.model) && valid_utf8(id.platform) &&
                           valid_utf8(id.ip) && valid_utf8(id.mac) && valid_utf8(id.corvd_status);
  // The address, the MAC and the corvd state must have their form, or the
  // whole beacon is refused.
  const bool in_form = parse_dotted_quad(id.ip).has_value() && is_mac_text(id.mac) &&
                       (id.corvd_status == "alive" || id.corvd_status == "dead");
  if (!texts_valid || !in_form || doc.size() > MAX_BEACON_DATAGRAM) {
    const auto* skipped = std::get_if<Skipped>(&decoded);
    FUZZ_CHECK(skipped && skipped->malformed, doc);
    return;
  }
  const auto* s = std::get_if<Sighting>(&decoded);
  if (!s) fail("beacon not read", std::get<Skipped>(decoded).reason);
  FUZZ_CHECK(s->hostname == id.hostname, doc);
  FUZZ_CHECK(s->model == id.model, doc);
  FUZZ_CHECK(s->platform == id.platform, doc);
  FUZZ_CHECK(s->ip == id.ip, doc);
  FUZZ_CHECK(s->mac == id.mac, doc);
  FUZZ_CHECK(s->corvd_status == id.corvd_status, doc);
  FUZZ_CHECK(s->uptime_s == id.uptime_s, doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_datagram({data, size});
  check_round_trip(as_text(data, size));
  return 0;
}
