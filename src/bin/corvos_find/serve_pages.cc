/*
 * Renders everything corvos-find --serve answers, reading only from a ServeView. serve matches the
 * request path exactly and either returns a built-in asset or calls a renderer on table.sorted();
 * each renderer builds its text by appending to one string. EventLog numbers each added event and
 * keeps only the newest KEEP, and live_json uses those numbers so the page can ask only for what
 * it has not yet seen. Every metric label value goes through prometheus_label_value.
 */
#include "bin/corvos_find/serve_pages.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"
#include "bin/corvos_find/page_assets.h"
#include "bin/corvos_find/writers.h"

namespace corvos::find {
namespace {

constexpr std::string_view JSON_TYPE = "application/json";
// The tab's icon: a bare square, so that no browser asks for /favicon.ico.
constexpr std::string_view ICON =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#1d2330\"/>"
    "<rect x=\"4\" y=\"4\" width=\"8\" height=\"8\" fill=\"#ffc400\"/></svg>\n";

// json_line, event_json_line and machines_json end their text with a newline. It is dropped so the
// text can sit inside an array or object.
std::string without_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Whole seconds, a dot, then milliseconds padded to three digits: 1800000001500 ms gives
// "1800000001.500", and 5 ms past a second gives ".005".
std::string seconds_since_epoch(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::string out = std::to_string(ms / 1000) + ".";
  const std::string frac = std::to_string(ms % 1000);
  out += std::string(3 - frac.size(), '0') + frac;
  return out;
}

// The value of `key` in a query string ("a=1&b=2"); nothing when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Without '=', substr(0, npos) is the whole pair, so a bare key is compared as it stands.
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Collapses corvd_status to alive, dead, unknown when absent, or other for any other text, so the
// corvd label takes at most four values.
std::string corvd_bucket(const Machine& m) {
  if (!m.corvd_status) return "unknown";
  if (*m.corvd_status == "alive" || *m.corvd_status == "dead") return *m.corvd_status;
  return "other";
}

// Writes the # HELP and # TYPE lines that open a metric family in the Prometheus text format.
void metric_header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A missing MAC or IP becomes an empty label value, not a missing label.
std::string machine_labels(const Machine& m) {
  return "mac=\"" + prometheus_label_value(m.mac.value_or("")) + "\",ip=\"" +
         prometheus_label_value(m.ip.value_or("")) + "\"";
}

}  // namespace

// A burst off the machine's schedule that was not a start: a press of its
// recovery button (or a restart of the service that kept the uptime).
bool is_button_press(const FindEvent& event) {
  return event.kind == FindEvent::Kind::announced && event.cause == Cause::off_schedule;
}

// The pre-increment numbers the first event 1. The count goes on after old entries are dropped, so
// last() counts every event ever added: after 250 adds, the deque holds events 51 to 250.
void EventLog::add(const FindEvent& event) {
  entries_.push_back(Entry{++last_, event});
  while (entries_.size() > KEEP) entries_.pop_front();
}

// The lossy UTF-8 conversion comes first, so an invalid byte such as 0xFE becomes the three bytes
// of U+FFFD before the backslash, quote and newline escapes are applied.
std::string prometheus_label_value(std::string_view bytes) {
  std::string out;
  for (char c : to_utf8_lossy(bytes)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string machines_json(const std::vector<Machine>& machines) {
  // While out holds only "[", no element has been written yet; out.size() > 1 puts ",\n" before
  // each later element. An empty list gives "[]\n".
  std::string out = "[";
  for (const Machine& m : machines) {
    if (out.size() > 1) out += ",\n";
    out += without_newline(json_line(m));
  }
  out += "]\n";
  return out;
}

std::string machines_csv(const std::vector<Machine>& machines) {
  // The header row is written even for an empty list.
  std::string out = csv_header();
  for (const Machine& m : machines) out += csv_row(m);
  return out;
}

// Follows the shape of Prometheus's HTTP service discovery: one object per machine, each with a
// targets list and string labels.
std::string targets_json(const std::vector<Machine>& machines) {
  std::string out = "[";
  for (const Machine& m : machines) {
    const auto address = m.ip ? parse_dotted_quad(*m.ip) : std::nullopt;
    if (!address || *address == 0) continue;  // nothing Prometheus could reach
    if (out.size() > 1) out += ",\n";
    // The API port when the machine told it, else its web interface's.
    out += "{\"targets\":[\"" + *m.ip + ":" + std::to_string(m.api_port.value_or(80)) + "\"],\"labels\":{";
    // Pointers avoid copying the optionals. Every label value goes out as a JSON string, and an
    // absent one as "".
    const std::pair<const char*, const std::optional<std::string>*> labels[] = {
        {"ip", &m.ip},
        {"mac", &m.mac},
        {"model", &m.model},
        {"hostname", &m.hostname},
        {"platform", &m.platform},
        {"corvd_status", &m.corvd_status},
    };
    for (const auto& [name, value] : labels) {
      out += "\"__meta_corvos_";
      out += name;
      // The trailing comma is always followed by __meta_corvos_api_port, which is also quoted and
      // is left empty when the port is unknown.
      out += "\":" + json_string(value->value_or("")) + ",";
    }
    out += "\"__meta_corvos_api_port\":\"" + (m.api_port ? std::to_string(*m.api_port) : std::string()) + "\"}}";
  }
  out += "]\n";
  return out;
}

std::string metrics_text(const std::vector<Machine>& machines, const FinderCounters& counters) {
  std::string out;
  // Seeding alive, dead and unknown makes their zero counts appear, while other shows up only when
  // some machine has it. std::map keeps the label lines sorted.
  std::map<std::string, std::size_t> by_corvd{{"alive", 0}, {"dead", 0}, {"unknown", 0}};
  std::map<std::string, std::size_t> by_model;
  for (const Machine& m : machines) {
    ++by_corvd[corvd_bucket(m)];
    // A machine without a model is counted under the empty model name.
    ++by_model[m.model.value_or("")];
  }
  metric_header(out, "corvos_find_machines", "gauge", "Machines the finder knows, by the state of their corvd.");
  for (const auto& [state, n] : by_corvd)
    out += "corvos_find_machines{corvd=\"" + state + "\"} " + std::to_string(n) + "\n";
  metric_header(out, "corvos_find_machines_by_model", "gauge", "Machines the finder knows, by model.");
  for (const auto& [model, n] : by_model)
    out += "corvos_find_machines_by_model{model=\"" + prometheus_label_value(model) + "\"} " + std::to_string(n) + "\n";
  metric_header(out, "corvos_find_machine_last_heard_timestamp_seconds", "gauge",
                "When the finder last heard each machine, in seconds since the epoch.");
  for (const Machine& m : machines)
    out += "corvos_find_machine_last_heard_timestamp_seconds{" + machine_labels(m) + "} " +
           seconds_since_epoch(m.last_seen) + "\n";
  metric_header(out, "corvos_find_machine_corvd_alive", "gauge",
                "1 when the machine says its corvd runs, 0 when it says it is dead.");
  for (const Machine& m : machines) {
    // Only machines that report alive or dead get a sample; for the others, this series is absent.
    const std::string state = corvd_bucket(m);
    if (state == "alive" || state == "dead")
      out += "corvos_find_machine_corvd_alive{" + machine_labels(m) + "} " + (state == "alive" ? "1" : "0") + "\n";
  }
  metric_header(out, "corvos_find_datagrams_heard_total", "counter", "Datagrams the finder read.");
  out += "corvos_find_datagrams_heard_total " + std::to_string(counters.heard) + "\n";
  metric_header(out, "corvos_find_datagrams_skipped_total", "counter",
                "Datagrams read but not used: foreign (not a machine's) or malformed.");
  // Foreign is derived because skipped includes the malformed datagrams: 7 skipped with 2
  // malformed gives 5.
  out += "corvos_find_datagrams_skipped_total{reason=\"foreign\"} " +
         std::to_string(counters.skipped - counters.malformed) + "\n";
  out += "corvos_find_datagrams_skipped_total{reason=\"malformed\"} " + std::to_string(counters.malformed) + "\n";
  metric_header(out, "corvos_find_probes_total", "counter", "Probes the finder sent.");
  out += "corvos_find_probes_total " + std::to_string(counters.probes) + "\n";
  // The last-probe gauge, header included, appears only once a probe time has been recorded.
  if (counters.last_probe) {
    metric_header(out, "corvos_find_last_probe_timestamp_seconds", "gauge",
                  "When the finder last probed, in seconds since the epoch.");
    out += "corvos_find_last_probe_timestamp_seconds " + seconds_since_epoch(*counters.last_probe) + "\n";
  }
  return out;
}

// Returns the events numbered above since, in log order; since 0 gives every entry still kept.
std::string live_json(const ServeView& view, std::uint64_t since, bool with_machines) {
  std::string out = "{\"last\":" + std::to_string(view.events.last()) + ",\"now\":\"" + format_utc(view.now) +
                    "\",\"events\":[";
  // first records whether a comma is needed, since out already holds the object's opening fields.
  bool first = true;
  for (const EventLog::Entry& e : view.events.entries()) {
    if (e.number <= since) continue;
    out += first ? "" : ",\n";
    first = false;
    out += "{\"number\":" + std::to_string(e.number) + ",\"press\":" + (is_button_press(e.event) ? "true" : "false") +
           ",\"event\":" + without_newline(event_json_line(e.event)) + "}";
  }
  out += "]";
  if (with_machines) out += ",\"machines\":" + without_newline(machines_json(view.table.sorted()));
  out += "}\n";
  return out;
}

// Matches the path alone and exactly, so "/app.js/" and "/../etc/passwd" get the 404. The query is
// read only for /live.json.
http::Response serve(const http::Request& request, const ServeView& view) {
  const std::string& path = request.path;
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", std::string(PAGE_HTML)};
  if (path == "/app.js") return {200, "text/javascript; charset=utf-8", std::string(PAGE_SCRIPT)};
  if (path == "/icon.svg") return {200, "image/svg+xml", std::string(ICON)};
  if (path == "/style.css") return {200, "text/css; charset=utf-8", std::string(PAGE_STYLE)};
  if (path == "/machines.json") return {200, std::string(JSON_TYPE), machines_json(view.table.sorted())};
  if (path == "/machines.csv") return {200, "text/csv; charset=utf-8; header=present", machines_csv(view.table.sorted())};
  if (path == "/targets") return {200, std::string(JSON_TYPE), targets_json(view.table.sorted())};
  if (path == "/metrics")
    return {200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(view.table.sorted(), view.counters)};
  if (path == "/live.json") {
    std::uint64_t since = 0;
    // from_chars leaves since at 0 when the text does not start with digits, and it stops at the
    // first non-digit, so "3x" reads as 3.
    if (auto v = query_value(request.query, "since")) std::from_chars(v->data(), v->data() + v->size(), since);
    // The machines when something happened since, or when asked: their
    // uptimes and last-heard times move without events.
    const bool full = since == 0 || since != view.events.last() || query_value(request.query, "full").has_value();
    return {200, std::string(JSON_TYPE), live_json(view, since, full)};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace corvos::find
