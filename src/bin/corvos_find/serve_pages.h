// What corvos-find --serve answers: the page and its script and style, the
// machine list as JSON and CSV, Prometheus's service discovery and metrics,
// and the live feed the page polls. Renderers only: no sockets here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bin/corvos_find/http_server.h"
#include "bin/corvos_find/machine_table.h"

namespace corvos::find {

// The port --serve listens on when none is given.
inline constexpr std::uint16_t DEFAULT_SERVE_PORT = 9477;

// What the finder counted while running, for /metrics.
struct FinderCounters {
  std::uint64_t heard = 0;      // datagrams read
  std::uint64_t skipped = 0;    // of them, not used
  std::uint64_t malformed = 0;  // of the skipped, malformed or hostile
  std::uint64_t probes = 0;     // probe rounds sent
  std::optional<WallTime> last_probe;
};

// Whether an event is a machine's button press: a burst off its schedule
// that was not a start.
bool is_button_press(const FindEvent& event);

// The recent --watch events, numbered from 1, for the page's event list.
class EventLog {
 public:
  static constexpr std::size_t KEEP = 200;

  void add(const FindEvent& event);
  // The number of the last event added; 0 before the first.
  std::uint64_t last() const { return last_; }

  struct Entry {
    std::uint64_t number;
    FindEvent event;
  };
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
  std::uint64_t last_ = 0;
};

// Everything a request may read: the finder's table, its events and counts.
struct ServeView {
  const MachineTable& table;
  const EventLog& events;
  const FinderCounters& counters;
  WallTime now;
};

// The answer to one GET or HEAD: "/", "/app.js", "/style.css", "/icon.svg",
// "/machines.json", "/machines.csv", "/targets", "/metrics" and
// "/live.json?since=N[&full=1]"; 404 for anything else.
http::Response serve(const http::Request& request, const ServeView& view);

// The renderers, exposed for their tests.
std::string machines_json(const std::vector<Machine>& machines);
std::string machines_csv(const std::vector<Machine>& machines);
std::string targets_json(const std::vector<Machine>& machines);
std::string metrics_text(const std::vector<Machine>& machines, const FinderCounters& counters);
// The events after number `since`, and the machines when `with_machines`.
std::string live_json(const ServeView& view, std::uint64_t since, bool with_machines);
// A Prometheus label value: valid UTF-8, with \, " and newline escaped.
std::string prometheus_label_value(std::string_view bytes);

}  // namespace corvos::find
