#include <string>
#include <string_view>
#include <utility>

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
    auto message = parse_reporter_message(text);
    std::string model;
    if (message && message->kind == ReporterMessageKind::report) model = message->model;
    if (!message && text.starts_with("ipmac:")) {
      // Not an "ipmac:" reply, but it may still be a report line whose model
      // begins with "ipmac:". Past the first byte the prefix is gone and
      // the line reads as a report with that byte cut off its model.
      message = parse_reporter_message(text.substr(1));
      if (!message || message->kind != ReporterMessageKind::report) {
        return Skipped{true, "IP Reporter: malformed ipmac: reply"};
      }
      model = text.substr(0, message->model.size() + 1);
    }
    if (!message) return Skipped{false, "IP Reporter port: a request, not a reply"};
    Sighting sighting;
    sighting.channel = channel;
    sighting.ip = std::string(message->ip);
    sighting.mac = std::string(message->mac);
    if (message->kind == ReporterMessageKind::report) sighting.model = std::move(model);
    return sighting;
  } catch (...) {
    return Skipped{true, "IP Reporter: could not be read"};
  }
}

}  // namespace corvos::find
