/*
 * Checks the forms of a sighting's ip, mac and corvd status. Absent fields pass, and the first bad
 * field becomes a malformed skip whose reason begins with `what`.
 */
#include <string>
#include <string_view>

#include "base/text.h"
#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"

namespace corvos::find {

Decoded checked_forms(Sighting sighting, std::string_view what) {
  const std::string prefix = std::string(what) + ": ";
  if (sighting.ip && !parse_dotted_quad(*sighting.ip)) return Skipped{true, prefix + "\"ip\" is no IPv4 address"};
  if (sighting.mac && !is_mac_text(*sighting.mac)) return Skipped{true, prefix + "\"mac\" is no MAC address"};
  if (sighting.corvd_status && *sighting.corvd_status != "alive" && *sighting.corvd_status != "dead")
    return Skipped{true, prefix + "corvd state neither \"alive\" nor \"dead\""};
  return sighting;
}

}  // namespace corvos::find
