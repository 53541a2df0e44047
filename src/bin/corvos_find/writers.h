// The three ways the finder prints its machines (a table for people, JSON
// Lines and CSV for scripts) and the lines of --watch. Every text that came
// from the network goes through escape_text (or JSON's own escapes) first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bin/corvos_find/machine_table.h"

namespace corvos::find {

struct TableStyle {
  std::optional<std::size_t> width;  // cut every line to this many columns
  bool colour = false;               // corvd alive green, dead red
};

// A header row and one row per machine, in the order given; columns sized
// to their content, two blanks apart, unknown values as "-". When the rows
// are wider than style.width, the model, host name, platform and channel
// columns give way first (their cells cut with "…"), then lines are cut.
std::string format_table(const std::vector<Machine>& machines, const TableStyle& style);

// One JSON object and a newline. Keys, always all present and in this order:
// ip, mac, model, hostname, platform, corvd_status (texts or null), uptime_s,
// api_port (numbers or null), first_seen, last_seen (RFC 3339 UTC, whole
// seconds), channels (array of "reply", "report", "beacon", "mdns").
std::string json_line(const Machine& machine);

// RFC 4180: the header row, then one row per machine, each ending in CRLF.
// Columns as the JSON keys, channels separated by blanks; unknown values are
// empty. A cell that begins with =, +, - or @ gets a leading ' so that no
// spreadsheet takes it for a formula.
std::string csv_header();
std::string csv_row(const Machine& machine);

// A --watch event as a line for people: local time, address, MAC and what
// happened.
std::string event_line(const FindEvent& event, bool colour);
// A --watch event as a JSON object with the machine's keys (as json_line),
// "event" (appeared, changed, announced, gone) and "time"; for changed also
// "field", "old" and "new"; for announced also "cause" ("started" or "off
// schedule") and "cause_certain" (false when no uptime came with the burst).
std::string event_json_line(const FindEvent& event);

// Helpers the writers share, exposed for their tests.
std::string format_utc(WallTime time);
std::string format_uptime(std::uint64_t seconds);
std::string json_string(std::string_view bytes);

}  // namespace corvos::find
