// Shared by the decoders' tests: datagrams from text, and one line that
// shows what a decoder made of a datagram, so tables can say what they want.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "finder/sighting.h"

namespace corvos::find::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Bytes outside printable ASCII, and the backslash, as \xNN.
inline std::string printable(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      char cell[5];
      std::snprintf(cell, sizeof cell, "\\x%02x", c);
      out += cell;
    }
  }
  return out;
}

// "skip" for a message that is not ours, "malformed" for a hostile one,
// otherwise the fields the sighting carries, in a fixed order, e.g.
// "ip=1.2.3.4 mac=AA:BB:CC:DD:EE:FF model=S19 uptime=5". The channel is
// not shown.
inline std::string describe(const Decoded& decoded) {
  if (const auto* skipped = std::get_if<Skipped>(&decoded)) {
    return skipped->malformed ? "malformed" : "skip";
  }
  const auto& s = std::get<Sighting>(decoded);
  std::string out;
  const auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    if (!out.empty()) out.push_back(' ');
    out.append(key).append("=").append(printable(*value));
  };
  add("ip", s.ip);
  add("mac", s.mac);
  add("model", s.model);
  add("hostname", s.hostname);
  add("platform", s.platform);
  add("corvd", s.corvd_status);
  if (s.uptime_s) add("uptime", std::to_string(*s.uptime_s));
  if (s.api_port) add("api_port", std::to_string(*s.api_port));
  return out;
}

}  // namespace corvos::find::testing
