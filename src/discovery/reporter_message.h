// The texts of the IP Reporter protocol that are replies or announcements,
// never requests: the "ipmac:" reply, the report line "<model>,<ip>,<mac>"
// that the bursts broadcast and the responder sends back, and the two-field
// "<ip>,<mac>" that stock firmware broadcasts when its button is pressed.
#pragma once

#include <optional>
#include <string_view>

namespace corvos {

enum class ReporterMessageKind {
  ipmac,   // "ipmac:<ip>,<mac>"
  report,  // "<model>,<ip>,<mac>"; the model may be empty or hold commas
  stock,   // "<ip>,<mac>"
};

// A well-formed message. The views point into the text that was parsed. The
// address is a strict dotted quad (what this daemon writes, 0.0.0.0
// included); the MAC is six colon-separated pairs of hex digits in either
// case, "00:00:00:00:00:00" included. Nothing may follow the MAC.
struct ReporterMessage {
  ReporterMessageKind kind;
  std::string_view model;  // empty unless kind is report
  std::string_view ip;
  std::string_view mac;
};

// The message `text` holds, or nothing when it is none of the three forms.
std::optional<ReporterMessage> parse_reporter_message(std::string_view text);

// True when `text` is a reply or an announcement and so must not be
// answered: every text that begins with "ipmac:", well-formed or not, and
// every report line and stock line.
bool is_reporter_message(std::string_view text);

}  // namespace corvos
