#include <string>
#include <string_view>

#include "discovery/reporter_message.h"
#include "finder/sighting.h"

namespace corvos::find {

Decoded decode_reporter_datagram(std::span<const std::uint8_t> datagram, Channel channel) {
  // Anything on this port that is not a reply or an announcement is someone's
  // request (our own probe, another finder's, the vendor tool's): not ours,
  // but not malformed either. Only a broken "ipmac:" reply is malformed.
  if (datagram.size() > MAX_REPORTER_DATAGRAM) {
    return Skipped{false, "IP Reporter port: datagram too long for a reply"};
  }
  try {
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    const auto message = parse_reporter_message(text);
    if (!message) {
      if (is_reporter_message(text)) return Skipped{true, "IP Reporter: malformed ipmac: reply"};
      return Skipped{false, "IP Reporter port: a request, not a reply"};
    }
    Sighting sighting;
    sighting.channel = channel;
    sighting.ip = std::string(message->ip);
    sighting.mac = std::string(message->mac);
    if (message->kind == ReporterMessageKind::report) sighting.model = std::string(message->model);
    return sighting;
  } catch (...) {
    return Skipped{true, "IP Reporter: could not be read"};
  }
}

}  // namespace corvos::find
