#include <string>
#include <string_view>

#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"

namespace corvos::find {

bool is_mac_text(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ':' : !hex) return false;
  }
  return true;
}

Decoded checked_forms(Sighting sighting, std::string_view what) {
  const std::string prefix = std::string(what) + ": ";
  if (sighting.ip && !parse_dotted_quad(*sighting.ip)) return Skipped{true, prefix + "\"ip\" is no IPv4 address"};
  if (sighting.mac && !is_mac_text(*sighting.mac)) return Skipped{true, prefix + "\"mac\" is no MAC address"};
  if (sighting.corvd_status && *sighting.corvd_status != "alive" && *sighting.corvd_status != "dead")
    return Skipped{true, prefix + "corvd state neither \"alive\" nor \"dead\""};
  return sighting;
}

}  // namespace corvos::find
