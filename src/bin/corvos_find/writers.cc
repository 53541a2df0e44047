#include "bin/corvos_find/writers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <numeric>

#include "base/text.h"
#include "bin/corvos_find/terminal_text.h"

namespace corvos::find {
namespace {

constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view ELLIPSIS = "\u2026";

constexpr std::array<std::pair<Channel, const char*>, 4> CHANNELS{{
    {Channel::reply, "reply"},
    {Channel::report, "report"},
    {Channel::beacon, "beacon"},
    {Channel::mdns, "mdns"},
}};

std::string channel_list(const Machine& m, std::string_view separator) {
  std::string out;
  for (const auto& [channel, name] : CHANNELS) {
    if (!m.heard_on(channel)) continue;
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

std::string shown(const std::optional<std::string>& text) { return text ? escape_text(*text) : "-"; }

template <class N>
std::string number_or(const std::optional<N>& n, std::string_view otherwise) {
  return n ? std::to_string(*n) : std::string(otherwise);
}

// ---------------------------------------------------------------- table

struct Column {
  const char* header;
  bool shrinks;
};
constexpr std::array<Column, 9> COLUMNS{{
    {"IP", false},
    {"MAC", false},
    {"MODEL", true},
    {"HOSTNAME", true},
    {"PLATFORM", true},
    {"CORVD", false},
    {"UPTIME", false},
    {"API", false},
    {"HEARD", true},
}};
constexpr std::size_t CORVD_COLUMN = 5;
constexpr std::size_t MIN_SHRUNK_WIDTH = 5;

std::array<std::string, COLUMNS.size()> table_cells(const Machine& m) {
  return {shown(m.ip),
          shown(m.mac),
          shown(m.model),
          shown(m.hostname),
          shown(m.platform),
          shown(m.corvd_status),
          m.uptime_s ? format_uptime(*m.uptime_s) : "-",
          number_or(m.api_port, "-"),
          channel_list(m, ",")};
}

std::string fit_cell(const std::string& cell, std::size_t width) {
  if (display_width(cell) <= width) return cell;
  if (width == 0) return {};
  return std::string(cut_to_width(cell, width - 1)) + std::string(ELLIPSIS);
}

// ---------------------------------------------------------------- JSON

void append_json_escape(std::string& out, char32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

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

std::string csv_cell(std::string cell) {
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@'))
    cell.insert(cell.begin(), '\'');
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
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

std::string local_clock(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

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

std::string format_utc(WallTime time) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string format_uptime(std::uint64_t s) {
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
        // Controls (C0, DEL, C1) and the bidirectional overrides are written
        // as escapes, so even the raw JSON is safe on a terminal.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
          append_json_escape(out, c);
        else
          out.append(bytes.substr(0, decoded->length));
    }
    bytes.remove_prefix(decoded->length);
  }
  out += '"';
  return out;
}

std::string format_table(const std::vector<Machine>& machines, const TableStyle& style) {
  std::vector<std::array<std::string, COLUMNS.size()>> rows;
  rows.reserve(machines.size() + 1);
  std::array<std::string, COLUMNS.size()> header;
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) header[i] = COLUMNS[i].header;
  rows.push_back(header);
  for (const Machine& m : machines) rows.push_back(table_cells(m));

  std::array<std::size_t, COLUMNS.size()> widths{};
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));

  auto total = [&] { return std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + 2 * (widths.size() - 1); };
  if (style.width) {
    while (total() > *style.width) {
      std::size_t widest = COLUMNS.size();
      for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        const std::size_t floor = std::max(MIN_SHRUNK_WIDTH, std::string_view(COLUMNS[i].header).size());
        if (COLUMNS[i].shrinks && widths[i] > floor && (widest == COLUMNS.size() || widths[i] > widths[widest]))
          widest = i;
      }
      if (widest == COLUMNS.size()) break;
      --widths[widest];
    }
  }

  // Each line is cut at the width, cell by cell, so that colour codes are
  // never split and no blanks trail.
  const std::size_t limit = style.width.value_or(SIZE_MAX);
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t used = 0;
    std::size_t pending = 0;  // blanks owed before the next cell
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
      const std::string cell = fit_cell(rows[r][i], widths[i]);
      if (used + pending >= limit) break;
      const std::string_view visible = cut_to_width(cell, limit - used - pending);
      out.append(pending, ' ');
      if (r == 0)
        out += paint(visible, BOLD, style.colour);
      else if (i == CORVD_COLUMN && cell == "alive")
        out += paint(visible, GREEN, style.colour);
      else if (i == CORVD_COLUMN && cell == "dead")
        out += paint(visible, RED, style.colour);
      else
        out += visible;
      used += pending + display_width(visible);
      pending = widths[i] - display_width(cell) + 2;
    }
    out += '\n';
  }
  return out;
}

std::string json_line(const Machine& machine) {
  std::string out = "{";
  append_machine_members(out, machine);
  out += "}\n";
  return out;
}

std::string csv_header() {
  return "ip,mac,model,hostname,platform,corvd_status,uptime_s,api_port,first_seen,last_seen,channels\r\n";
}

std::string csv_row(const Machine& m) {
  const std::array<std::string, 11> cells{
      m.ip ? escape_text(*m.ip) : "",
      m.mac ? escape_text(*m.mac) : "",
      m.model ? escape_text(*m.model) : "",
      m.hostname ? escape_text(*m.hostname) : "",
      m.platform ? escape_text(*m.platform) : "",
      m.corvd_status ? escape_text(*m.corvd_status) : "",
      number_or(m.uptime_s, ""),
      number_or(m.api_port, ""),
      format_utc(m.first_seen),
      format_utc(m.last_seen),
      channel_list(m, " "),
  };
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += csv_cell(cells[i]);
  }
  out += "\r\n";
  return out;
}

std::string event_line(const FindEvent& e, bool colour) {
  const Machine& m = e.machine;
  // Padded to the common widths, so that the lines of many machines align.
  std::string ip = shown(m.ip), mac = shown(m.mac);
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
  static constexpr std::array<const char*, 4> KINDS{"appeared", "changed", "announced", "gone"};
  std::string out = "{\"event\":\"";
  out += KINDS[static_cast<std::size_t>(e.kind)];
  out += "\",\"time\":\"" + format_utc(e.time) + "\",";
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
