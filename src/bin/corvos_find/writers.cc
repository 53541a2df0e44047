/*
 * Turns found machines into a terminal table fitted to a width, JSON Lines, CSV rows and --watch
 * event lines. Each format reads Machine fields through its own per-column code (table_cell,
 * csv_text, append_machine_members), and the table and CSV take their names and sizes from
 * LAYOUTS, indexed by the Column value. format_table first fills and measures every cell, then
 * narrows or drops columns against style.width, and only then writes the lines. A machine's
 * optional text fields pass through escape_text or json_string before they are written, and in the
 * table colour codes are added only after a cell has been cut.
 */
#include "bin/corvos_find/writers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "bin/corvos_find/terminal_text.h"

namespace corvos::find {
namespace {

// ANSI SGR sequences; paint wraps text in one of them and puts RESET after it.
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view RESET = "\x1b[0m";
// One terminal column wide, which is why fit_cell cuts to width - 1 before appending it.
constexpr std::string_view ELLIPSIS = "\u2026";

// The order here fixes the order of channels in the HEARD cell, in the CSV channels cell and in
// the JSON array.
constexpr std::array<std::pair<Channel, const char*>, 4> CHANNELS{{
    {Channel::reply, "reply"},
    {Channel::report, "report"},
    {Channel::beacon, "beacon"},
    {Channel::mdns, "mdns"},
}};

// Empty when the machine was heard on none of these channels.
std::string channel_list(const Machine& m, std::string_view separator) {
  std::string out;
  for (const auto& [channel, name] : CHANNELS) {
    if (!m.heard_on(channel)) continue;
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Unknown values show as "-" in the table and in watch lines; known ones are escaped so that they
// cannot carry terminal controls.
std::string shown(const std::optional<std::string>& text) { return text ? escape_text(*text) : "-"; }

template <class N>
std::string number_or(const std::optional<N>& n, std::string_view otherwise) {
  return n ? std::to_string(*n) : std::string(otherwise);
}

// ---------------------------------------------------------------- table

std::string time_text(WallTime t, bool utc, const char* format) {
  // Converting through time_t drops fractions of a second; utc selects gmtime_r, otherwise
  // localtime_r uses the local zone.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string local_clock(WallTime t) { return time_text(t, false, "%H:%M:%S"); }

struct ColumnLayout {
  Column column;
  const char* header;    // the table's
  const char* csv_name;  // CSV's, as the JSON key
  // The widest well-formed value (and the header): cells beyond it are the
  // first to be cut.
  std::size_t longest;
  // Cells are never cut below this: what still tells machines apart.
  std::size_t readable;
};
// A MODEL or HOSTNAME of 12 columns still reads "Antminer S19" or
// "rig-0042.row"; a longer one is cut before a column is left out only past
// 32. An address, a MAC, a corvd state, an uptime ("9999d23h"), a port and a
// time are never cut short of their form.
constexpr std::array<ColumnLayout, 11> LAYOUTS{{
    {Column::ip, "IP", "ip", 15, 15},
    {Column::mac, "MAC", "mac", 17, 17},
    {Column::model, "MODEL", "model", 32, 12},
    {Column::hostname, "HOSTNAME", "hostname", 32, 12},
    {Column::platform, "PLATFORM", "platform", 16, 8},
    {Column::corvd, "CORVD", "corvd_status", 5, 5},
    {Column::uptime, "UPTIME", "uptime_s", 8, 8},
    {Column::api, "API", "api_port", 5, 5},
    {Column::first_seen, "FIRST_SEEN", "first_seen", 10, 10},
    {Column::last_seen, "LAST_SEEN", "last_seen", 9, 9},
    {Column::heard, "HEARD", "channels", 24, 5},
}};

// LAYOUTS is indexed by the Column's value, so its entries must stay in the enum's order; the rows
// and widths arrays in format_table use the same indexing.
const ColumnLayout& layout_of(Column c) { return LAYOUTS[static_cast<std::size_t>(c)]; }

// Left out first when a terminal is too narrow: the columns an operator
// reads least. The channels are a diagnosis; the platform follows from the
// model; the API port is the same on a whole farm; the uptime matters
// after a restart, and --watch tells of those.
constexpr std::array<Column, 4> LEAST_USED{Column::heard, Column::platform, Column::api, Column::uptime};
// Left out only when even their readable widths do not fit.
constexpr std::array<Column, 2> LAST_RESORT{Column::hostname, Column::model};
// Kept even when no machine knows them, though their cells may still be cut at the line's end.
constexpr std::array<Column, 3> ALWAYS_SHOWN{Column::ip, Column::mac, Column::corvd};

// The two times and HEARD always count as known, so only an optional field can leave a default
// column empty enough to drop.
bool known(const Machine& m, Column c) {
  switch (c) {
    case Column::ip: return m.ip.has_value();
    case Column::mac: return m.mac.has_value();
    case Column::model: return m.model.has_value();
    case Column::hostname: return m.hostname.has_value();
    case Column::platform: return m.platform.has_value();
    case Column::corvd: return m.corvd_status.has_value();
    case Column::uptime: return m.uptime_s.has_value();
    case Column::api: return m.api_port.has_value();
    case Column::first_seen:
    case Column::last_seen:
    case Column::heard: return true;
  }
  return true;
}

std::string table_cell(const Machine& m, Column c) {
  switch (c) {
    case Column::ip: return shown(m.ip);
    case Column::mac: return shown(m.mac);
    case Column::model: return shown(m.model);
    case Column::hostname: return shown(m.hostname);
    case Column::platform: return shown(m.platform);
    case Column::corvd: return shown(m.corvd_status);
    case Column::uptime: return m.uptime_s ? format_uptime(*m.uptime_s) : "-";
    case Column::api: return number_or(m.api_port, "-");
    case Column::first_seen: return local_clock(m.first_seen);
    case Column::last_seen: return local_clock(m.last_seen);
    case Column::heard: return channel_list(m, ",");
  }
  return "-";
}

// The result is never wider than width: the cut leaves one column for the ellipsis, so "Antminer
// S19 XP" at 12 becomes "Antminer S1…", and at width 0 nothing is left.
std::string fit_cell(const std::string& cell, std::size_t width) {
  if (display_width(cell) <= width) return cell;
  if (width == 0) return {};
  return std::string(cut_to_width(cell, width - 1)) + std::string(ELLIPSIS);
}

// ---------------------------------------------------------------- JSON

void append_json_escape(std::string& out, char32_t c) {
  char buf[16];
  if (c > 0xFFFF) {  // as a surrogate pair
    const unsigned v = static_cast<unsigned>(c) - 0x10000;
    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  }
  out += buf;
}

// Every member ends in a comma except the closing channels array, so a caller may write its own
// members before these but must close the object itself.
void append_machine_members(std::string& out, const Machine& m) {
  auto text = [&](const char* key, const std::optional<std::string>& value) {
    out += '"';
    out += key;
    out += "\":";
    out += value ? json_string(*value) : "null";
    out += ',';
  };
  text("ip", m.ip);
  text("mac", m.mac);
  text("model", m.model);
  text("hostname", m.hostname);
  text("platform", m.platform);
  text("corvd_status", m.corvd_status);
  out += "\"uptime_s\":" + number_or(m.uptime_s, "null") + ",";
  out += "\"api_port\":" + number_or(m.api_port, "null") + ",";
  out += "\"first_seen\":\"" + format_utc(m.first_seen) + "\",";
  out += "\"last_seen\":\"" + format_utc(m.last_seen) + "\",";
  out += "\"channels\":[";
  bool first = true;
  for (const auto& [channel, name] : CHANNELS) {
    if (!m.heard_on(channel)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
}

// ---------------------------------------------------------------- CSV

std::string csv_text(const Machine& m, Column c) {
  // Unknown text becomes empty rather than "-", so a missing value and a real dash stay distinct
  // in CSV.
  const auto text = [](const std::optional<std::string>& t) { return t ? escape_text(*t) : ""; };
  switch (c) {
    case Column::ip: return text(m.ip);
    case Column::mac: return text(m.mac);
    case Column::model: return text(m.model);
    case Column::hostname: return text(m.hostname);
    case Column::platform: return text(m.platform);
    case Column::corvd: return text(m.corvd_status);
    case Column::uptime: return number_or(m.uptime_s, "");
    case Column::api: return number_or(m.api_port, "");
    case Column::first_seen: return format_utc(m.first_seen);
    case Column::last_seen: return format_utc(m.last_seen);
    case Column::heard: return channel_list(m, " ");
  }
  return {};
}

std::string csv_cell(std::string cell) {
  // The prefix comes before the quoting test, so "-1" becomes "'-1" and "=A1,B1" becomes the
  // quoted "'=A1,B1".
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@'))
    cell.insert(cell.begin(), '\'');
  // Quotes only when a comma, quote, CR or LF would otherwise break the row.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    // Inner quotes are doubled, so a"b is written as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// ---------------------------------------------------------------- watch

const char* field_label(Field f) {
  switch (f) {
    case Field::ip: return "address";
    case Field::model: return "model";
    case Field::hostname: return "host name";
    case Field::corvd_status: return "corvd";
  }
  return "address";
}

// Any cause other than started is named off schedule.
const char* cause_name(Cause c) { return c == Cause::started ? "started" : "off schedule"; }

std::string cause_text(const FindEvent& e) {
  if (e.cause == Cause::started) return "started (its uptime says it started since it was last heard)";
  if (!e.cause_certain)
    return "off schedule (a button press, a restart or a start: no uptime came with the burst to tell)";
  return "off schedule (a button press, or a service restart that kept the uptime)";
}

std::string paint(std::string_view text, std::string_view colour, bool on) {
  if (!on) return std::string(text);
  return std::string(colour) + std::string(text) + std::string(RESET);
}

}  // namespace

// Whole seconds in UTC, with the trailing Z that RFC 3339 takes for UTC.
std::string format_utc(WallTime time) { return time_text(time, true, "%Y-%m-%dT%H:%M:%SZ"); }

std::string format_uptime(std::uint64_t s) {
  // Only the two largest units are shown: 90061 s is 1d1h, 3725 s is 1h2m, 125 s is 2m5s, and 59 s
  // stays 59s.
  const std::uint64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60;
  if (days > 0) return std::to_string(days) + "d" + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h" + std::to_string(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const auto decoded = decode_utf8(bytes);
    if (!decoded) {
      // JSON holds only Unicode text: a byte that is not part of a valid
      // sequence becomes U+FFFD, as the replacement practice has it.
      out += "\\ufffd";
      // Only one byte is consumed, so each invalid byte yields its own U+FFFD and valid text after
      // it still decodes.
      bytes.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Controls (C0, DEL, C1) and the invisible format characters are
        // written as escapes, so even the raw JSON is safe on a terminal.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_invisible_format(c))
          append_json_escape(out, c);
        else
          out.append(bytes.substr(0, decoded->length));
    }
    bytes.remove_prefix(decoded->length);
  }
  out += '"';
  return out;
}

std::optional<Column> column_named(std::string_view name) {
  // Headers are compared lowercased, while csv_name is compared as stored, so both "Uptime" and
  // "UPTIME_S" name the uptime column.
  const std::string lower = ascii_lower(name);
  for (const ColumnLayout& c : LAYOUTS)
    if (lower == ascii_lower(c.header) || lower == c.csv_name) return c.column;
  return std::nullopt;
}

std::string column_names() {
  std::string out;
  for (const ColumnLayout& c : LAYOUTS) {
    if (!out.empty()) out += ", ";
    out += ascii_lower(c.header);
  }
  return out;
}

const char* column_header(Column column) { return layout_of(column).header; }

const std::vector<Column>& default_table_columns() {
  // Built once, on the first call; every call returns the same vector.
  static const std::vector<Column> columns{Column::ip,       Column::mac,   Column::model,
                                           Column::hostname, Column::platform, Column::corvd,
                                           Column::uptime,   Column::api,   Column::heard};
  return columns;
}

const std::vector<Column>& all_columns() {
  static const std::vector<Column> columns = [] {
    std::vector<Column> all;
    // Follows LAYOUTS, so CSV's default columns come in the enum's order.
    for (const ColumnLayout& c : LAYOUTS) all.push_back(c.column);
    return all;
  }();
  return columns;
}

FormattedTable format_table(const std::vector<Machine>& machines, const TableStyle& style) {
  constexpr std::size_t N = LAYOUTS.size();
  const bool chosen = style.columns.has_value();
  // When the columns were asked for, the fitting below cuts their cells but never removes one of
  // them.
  std::vector<Column> columns = chosen ? *style.columns : default_table_columns();

  // Cells by column, row 0 the header.
  std::vector<std::array<std::string, N>> rows(machines.size() + 1);
  // Each column's widest cell, header included, so before fitting no column is narrower than its
  // header.
  std::array<std::size_t, N> natural{};
  for (Column c : columns) {
    const auto i = static_cast<std::size_t>(c);
    rows[0][i] = layout_of(c).header;
    for (std::size_t r = 0; r < machines.size(); ++r) rows[r + 1][i] = table_cell(machines[r], c);
    for (const auto& row : rows) natural[i] = std::max(natural[i], display_width(row[i]));
  }
  std::array<std::size_t, N> widths = natural;
  const auto width_of = [&](Column c) -> std::size_t& { return widths[static_cast<std::size_t>(c)]; };
  const auto total = [&] {
    // Two blanks between neighbouring columns: IP, MAC and CORVD at 15, 17 and 5 total 37 + 2 × 2
    // = 41.
    std::size_t sum = columns.empty() ? 0 : 2 * (columns.size() - 1);
    for (Column c : columns) sum += width_of(c);
    return sum;
  };

  FormattedTable result;
  // Fitting runs only when a width is known and the natural layout exceeds it; otherwise every
  // width stays natural.
  if (style.width && total() > *style.width) {
    const std::size_t limit = *style.width;
    // Takes one column from the widest cell above its floor until the rows
    // fit, or no cell is above it.
    const auto shrink = [&](auto floor) {
      while (total() > limit) {
        Column widest{};
        std::size_t most = 0;
        // Ties go to the earliest column in display order, because only a strictly larger width
        // replaces most.
        for (Column c : columns)
          if (width_of(c) > floor(c) && width_of(c) > most) most = width_of(widest = c);
        // No column is above its floor, so shrinking stops with the rows still too wide; the later
        // steps drop columns instead.
        if (most == 0) return;
        --width_of(widest);
      }
    };
    const auto leave_out = [&](Column c, bool note) {
      const auto at = std::find(columns.begin(), columns.end(), c);
      if (at == columns.end()) return;
      columns.erase(at);
      // Columns dropped only for being unknown pass note = false and so are not reported in
      // left_out.
      if (note) result.left_out.push_back(c);
    };

    const auto longest = [](Column c) { return layout_of(c).longest; };
    const auto readable = [](Column c) { return layout_of(c).readable; };
    // An address, a MAC, a corvd state... longer than its form is forged:
    // it gets no more room than a real one. Free text gets what is left.
    for (Column c : columns)
      if (layout_of(c).readable == layout_of(c).longest) width_of(c) = std::min(width_of(c), layout_of(c).longest);
    // Free-text columns are cut towards 32, widest first; the formed columns were already clamped
    // to their longest above.
    shrink(longest);
    if (!chosen) {
      // Default columns that no machine knows are dropped without notice, except IP, MAC and
      // CORVD; this runs only when the rows are too wide.
      for (Column c : default_table_columns()) {
        const bool always = std::find(ALWAYS_SHOWN.begin(), ALWAYS_SHOWN.end(), c) != ALWAYS_SHOWN.end();
        if (!always && std::none_of(machines.begin(), machines.end(), [&](const Machine& m) { return known(m, c); }))
          leave_out(c, false);
      }
      // Each of these is dropped only while the rows are still too wide, in the order listed.
      for (Column c : LEAST_USED)
        if (total() > limit) leave_out(c, true);
    }
    // Cells may now be cut down to their readable width, such as 12 for MODEL and HOSTNAME.
    shrink(readable);
    if (!chosen) {
      for (Column c : LAST_RESORT) {
        if (total() <= limit) break;
        leave_out(c, true);
        // The room it leaves goes back to the others.
        widths = natural;
        // Restarting from the natural widths undoes the earlier cuts; clamping again to longest
        // and shrinking to readable spreads the freed room over the columns that remain.
        for (Column k : columns) width_of(k) = std::min(width_of(k), layout_of(k).longest);
        shrink(readable);
      }
    }
  }

  // Each line is cut at the width, cell by cell, so that colour codes are
  // never split and no blanks trail.
  const std::size_t limit = style.width.value_or(SIZE_MAX);
  std::string& out = result.text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t used = 0;
    std::size_t pending = 0;  // blanks owed before the next cell
    for (Column c : columns) {
      // fit_cell keeps each cell within its column width, so pending computed below cannot
      // underflow.
      const std::string cell = fit_cell(rows[r][static_cast<std::size_t>(c)], width_of(c));
      // Once the line has reached the limit, the remaining cells are skipped, so nothing past the
      // width is written, not even blanks.
      if (used + pending >= limit) break;
      // Cuts before painting, so a cell partly past the limit loses its tail but never part of a
      // colour code.
      const std::string_view visible = cut_to_width(cell, limit - used - pending);
      out.append(pending, ' ');
      // The header row is bold, and only corvd cells reading exactly alive or dead are coloured,
      // each only when style.colour is set.
      if (r == 0)
        out += paint(visible, BOLD, style.colour);
      else if (c == Column::corvd && cell == "alive")
        out += paint(visible, GREEN, style.colour);
      else if (c == Column::corvd && cell == "dead")
        out += paint(visible, RED, style.colour);
      else
        out += visible;
      used += pending + display_width(visible);
      // The blanks owed are the column's unused width plus the two-blank gap; they are written
      // only if another cell follows, so no line ends in blanks. A 10-column cell in a 15-column
      // field owes 5 + 2 = 7.
      pending = width_of(c) - display_width(cell) + 2;
    }
    out += '\n';
  }
  return result;
}

std::string json_line(const Machine& machine) {
  std::string out = "{";
  append_machine_members(out, machine);
  out += "}\n";
  return out;
}

std::string csv_header(const std::vector<Column>& columns) {
  std::string out;
  for (Column c : columns) {
    if (!out.empty()) out += ',';
    out += layout_of(c).csv_name;
  }
  out += "\r\n";
  return out;
}

std::string csv_row(const Machine& m, const std::vector<Column>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += csv_cell(csv_text(m, columns[i]));
  }
  out += "\r\n";
  return out;
}

std::string event_line(const FindEvent& e, bool colour) {
  const Machine& m = e.machine;
  // Padded to the common widths, so that the lines of many machines align.
  std::string ip = shown(m.ip), mac = shown(m.mac);
  // Pads by bytes to 15 and 17, the table's widths for these columns; longer values are kept
  // whole.
  ip.resize(std::max<std::size_t>(ip.size(), 15), ' ');
  mac.resize(std::max<std::size_t>(mac.size(), 17), ' ');
  std::string out = local_clock(e.time) + "  " + ip + "  " + mac + "  ";
  switch (e.kind) {
    case FindEvent::Kind::appeared:
      out += paint("appeared", GREEN, colour) + ": " + shown(m.model) + ", host " + shown(m.hostname) +
             ", corvd " + shown(m.corvd_status) + " (heard by " + channel_list(m, ",") + ")";
      break;
    case FindEvent::Kind::changed:
      out += paint(std::string(field_label(e.field)) + " changed", BOLD, colour) + ": " + shown(e.old_value) +
             " -> " + shown(e.new_value);
      break;
    case FindEvent::Kind::announced:
      out += paint("announced itself", YELLOW, colour) + ": " + cause_text(e);
      break;
    case FindEvent::Kind::gone: {
      out += paint("gone", RED, colour) + ": not heard for " + std::to_string(e.silent.count()) + " s";
      break;
    }
  }
  out += '\n';
  return out;
}

std::string event_json_line(const FindEvent& e) {
  // Indexed by the Kind's value, so these names are right only while their order matches Kind's.
  static constexpr std::array<const char*, 4> KINDS{"appeared", "changed", "announced", "gone"};
  std::string out = "{\"event\":\"";
  out += KINDS[static_cast<std::size_t>(e.kind)];
  out += "\",\"time\":\"" + format_utc(e.time) + "\",";
  // The extra members each end in a comma because append_machine_members follows them with the ip
  // key.
  if (e.kind == FindEvent::Kind::changed) {
    out += "\"field\":\"";
    out += field_name(e.field);
    out += "\",\"old\":" + (e.old_value ? json_string(*e.old_value) : "null");
    out += ",\"new\":" + (e.new_value ? json_string(*e.new_value) : "null") + ",";
  }
  if (e.kind == FindEvent::Kind::announced) {
    out += "\"cause\":\"";
    out += cause_name(e.cause);
    out += "\",\"cause_certain\":";
    out += e.cause_certain ? "true," : "false,";
  }
  append_machine_members(out, e.machine);
  out += "}\n";
  return out;
}

}  // namespace corvos::find
