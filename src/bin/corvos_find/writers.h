// The three ways the finder prints its machines (a table for people, JSON
// Lines and CSV for scripts) and the lines of --watch. Every text that came
// from the network goes through escape_text (or JSON's own escapes) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/corvos_find/machine_table.h"

namespace corvos::find {

// A column of the table and of CSV, in the order of the JSON keys.
enum class Column : std::uint8_t {
  ip, mac, model, hostname, platform, corvd, uptime, api, first_seen, last_seen, heard
};

// The column that `name` names, without regard to case: the table's header
// (IP, MAC, MODEL, HOSTNAME, PLATFORM, CORVD, UPTIME, API, FIRST_SEEN,
// LAST_SEEN, HEARD) or the CSV header's (corvd_status, uptime_s, api_port,
// channels for the four that differ).
std::optional<Column> column_named(std::string_view name);
// The names column_named takes, the table's, comma separated: for messages.
std::string column_names();
// The table's header of a column.
const char* column_header(Column column);
// The table's columns when none are asked for: all but the two times.
const std::vector<Column>& default_table_columns();
// CSV's when none are asked for: every column.
const std::vector<Column>& all_columns();

struct TableStyle {
  // The terminal's width: rows wider than this are fitted to it (below).
  // Nothing: never cut (output that is not a terminal, or --wide).
  std::optional<std::size_t> width;
  bool colour = false;  // corvd alive green, dead red
  // The columns asked for, in order (-o); nothing: the default ones, which
  // may be left out to fit.
  std::optional<std::vector<Column>> columns;
};

struct FormattedTable {
  std::string text;
  // Default columns that held something but were left out to fit.
  std::vector<Column> left_out;
};

// A header row and one row per machine, in the order given; columns sized
// to their content, two blanks apart, unknown values as "-". When the rows
// are wider than style.width, they are fitted, in this order, until they
// fit:
//  1. a cell longer than any well-formed value of its column is cut: an
//     address to 15 columns, a MAC to 17, a corvd state to 5 (and so on for
//     the other columns with a form); a model or host name towards 32, the
//     widest first;
//  2. of the default columns, those unknown for every machine are left out,
//     then HEARD, PLATFORM, API and UPTIME, in that order;
//  3. the widest cells are cut, never below a readable width (MODEL and
//     HOSTNAME 12 columns; an address, MAC or corvd state never);
//  4. of the default columns, HOSTNAME and then MODEL are left out;
//  5. each line is cut at the width.
// IP, MAC and CORVD are never left out, nor any column asked for. A cut
// cell ends in "…".
FormattedTable format_table(const std::vector<Machine>& machines, const TableStyle& style);

// One JSON object and a newline. Keys, always all present and in this order:
// ip, mac, model, hostname, platform, corvd_status (texts or null), uptime_s,
// api_port (numbers or null), first_seen, last_seen (RFC 3339 UTC, whole
// seconds), channels (array of "reply", "report", "beacon", "mdns").
std::string json_line(const Machine& machine);

// RFC 4180: the header row, then one row per machine, each ending in CRLF.
// By default every column, named and ordered as the JSON keys; channels
// separated by blanks; unknown values are empty. A cell that begins with =,
// +, - or @ gets a leading ' so that no spreadsheet takes it for a formula.
std::string csv_header(const std::vector<Column>& columns = all_columns());
std::string csv_row(const Machine& machine, const std::vector<Column>& columns = all_columns());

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
