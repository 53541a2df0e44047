/*
 * Tests the --serve renderers by parsing their output back with nlohmann::json, or by searching
 * the metrics text for whole lines. One helper builds machines with every field set. The live-feed
 * test drives a real MachineTable with timed bursts to produce events, the route test checks each
 * path's status and content type, and the last test scans the built-in page for inline script and
 * markup sinks.
 */
#include "bin/corvos_find/serve_pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bin/corvos_find/page_assets.h"

namespace corvos::find {
namespace {

using namespace std::chrono_literals;

// A fixed wall time, 1,800,000,000 s after the epoch, so timestamps render as the known text
// "1800000000.000".
const WallTime T0 = WallTime{} + std::chrono::seconds(1'800'000'000);

// Every field is filled, so the renderers have a value for each column and label; first and last
// seen are both T0.
Machine machine(std::string ip, std::string mac, std::optional<std::string> corvd) {
  Machine m;
  m.ip = std::move(ip);
  m.mac = std::move(mac);
  m.model = "Antminer S19";
  m.hostname = "rig";
  m.platform = "am3";
  m.corvd_status = std::move(corvd);
  m.api_port = 4028;
  m.first_seen = m.last_seen = T0;
  m.channels = static_cast<std::uint8_t>(Channel::beacon);
  return m;
}

TEST(ServePages, MachinesJsonIsOneArrayOfTheJsonLinesObjects) {
  // Markup and a stray 0xFF byte in a hostname: the JSON keeps the markup as plain string text,
  // and the byte turns into U+FFFD.
  Machine hostile = machine("192.0.2.11", "02:00:00:00:00:02", "dead");
  hostile.hostname = "</script><script>alert(1)</script>\xff";
  const auto doc = nlohmann::json::parse(machines_json({machine("192.0.2.10", "02:00:00:00:00:01", "alive"), hostile}));
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["hostname"], "</script><script>alert(1)</script>\uFFFD");
  EXPECT_EQ(doc[0]["api_port"], 4028);
  // An empty list still parses as an empty array.
  EXPECT_EQ(nlohmann::json::parse(machines_json({})), nlohmann::json::array());
}

TEST(ServePages, TargetsAreWhatPrometheusHttpSdReads) {
  // Without an API port, the target falls back to port 80; without a corvd status, its label is
  // "".
  Machine no_port = machine("192.0.2.12", "02:00:00:00:00:03", std::nullopt);
  no_port.api_port.reset();
  Machine no_address = machine("0.0.0.0", "02:00:00:00:00:04", "alive");
  const auto doc = nlohmann::json::parse(
      targets_json({machine("192.0.2.10", "02:00:00:00:00:01", "alive"), no_port, no_address}));
  ASSERT_EQ(doc.size(), 2u);  // a machine without an address is no target
  EXPECT_EQ(doc[0]["targets"], nlohmann::json::array({"192.0.2.10:4028"}));
  EXPECT_EQ(doc[1]["targets"], nlohmann::json::array({"192.0.2.12:80"}));
  const auto& labels = doc[0]["labels"];
  EXPECT_EQ(labels["__meta_corvos_mac"], "02:00:00:00:00:01");
  EXPECT_EQ(labels["__meta_corvos_model"], "Antminer S19");
  EXPECT_EQ(labels["__meta_corvos_hostname"], "rig");
  EXPECT_EQ(labels["__meta_corvos_platform"], "am3");
  EXPECT_EQ(labels["__meta_corvos_corvd_status"], "alive");
  EXPECT_EQ(labels["__meta_corvos_api_port"], "4028");
  EXPECT_EQ(doc[1]["labels"]["__meta_corvos_corvd_status"], "");
  // Every label value, api_port included, must be a JSON string.
  for (const auto& [name, value] : labels.items()) EXPECT_TRUE(value.is_string()) << name;
}

TEST(ServePages, MetricsCountByStateAndModelAndEscapeLabels) {
  Machine odd = machine("192.0.2.13", "02:00:00:00:00:05", "dead");
  // A quote, a backslash, a newline and an invalid byte, so that one label exercises both the
  // escaping and the U+FFFD substitution.
  odd.model = "S\"19\\\n\xfe";
  const std::string text = metrics_text(
      {machine("192.0.2.10", "02:00:00:00:00:01", "alive"), machine("192.0.2.11", "02:00:00:00:00:02", "dead"), odd},
      FinderCounters{120, 7, 2, 3, T0 + 1500ms});
  // dead counts 2 because odd is dead too, and unknown appears with 0 although no machine has it;
  // the shared model counts 2 because odd's model differs.
  for (const char* line : {
           "corvos_find_machines{corvd=\"alive\"} 1\n",
           "corvos_find_machines{corvd=\"dead\"} 2\n",
           "corvos_find_machines{corvd=\"unknown\"} 0\n",
           "corvos_find_machines_by_model{model=\"Antminer S19\"} 2\n",
           "corvos_find_machines_by_model{model=\"S\\\"19\\\\\\n\xef\xbf\xbd\"} 1\n",
           "corvos_find_machine_last_heard_timestamp_seconds{mac=\"02:00:00:00:00:01\",ip=\"192.0.2.10\"} "
           "1800000000.000\n",
           "corvos_find_machine_corvd_alive{mac=\"02:00:00:00:00:02\",ip=\"192.0.2.11\"} 0\n",
           "corvos_find_datagrams_heard_total 120\n",
           "corvos_find_datagrams_skipped_total{reason=\"foreign\"} 5\n",
           "corvos_find_datagrams_skipped_total{reason=\"malformed\"} 2\n",
           "corvos_find_probes_total 3\n",
           "corvos_find_last_probe_timestamp_seconds 1800000001.500\n",
           "# TYPE corvos_find_machines gauge\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(ServePages, LiveFeedGivesTheEventsAfterANumberAndMachinesWhenTheyMoved) {
  // A board heard on its schedule, then restarted (its uptime went back),
  // then its button pressed: only the press is one.
  MachineTable table;
  EventLog log;
  // A monotonic starting point: each wall time t maps to S0 + (t - T0), which keeps the two clocks
  // in step.
  const Instant S0 = Instant{} + std::chrono::hours(1000);
  // Passes settle the monotonic time of at plus SETTLE, and logs every event it returns.
  auto settle = [&](WallTime at) {
    for (const FindEvent& e : table.settle(S0 + (at - T0) + MachineTable::SETTLE, at)) log.add(e);
  };
  // A burst is LINES_PER_BURST pairs sent 200 ms apart, each a report line followed by a beacon
  // that carries the uptime since boot.
  auto burst = [&](WallTime at, WallTime boot) {
    for (int i = 0; i < MachineTable::LINES_PER_BURST; ++i) {
      const WallTime t = at + i * 200ms;
      Sighting s;
      s.channel = Channel::report;
      s.ip = "192.0.2.10";
      s.mac = "02:00:00:00:00:01";
      for (const FindEvent& e : table.merge(s, S0 + (t - T0), t)) log.add(e);
      s.channel = Channel::beacon;
      s.uptime_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - boot).count());
      for (const FindEvent& e : table.merge(s, S0 + (t - T0), t)) log.add(e);
    }
    settle(at);
  };
  WallTime at = T0;
  // Four bursts 61 s apart, from a machine booted an hour before T0: it appears once, and the
  // regular rhythm adds no further event.
  for (int i = 0; i < 4; ++i, at += 61s) burst(at, T0 - 3600s);
  // After the loop, at is T0 + 244 s. With boot 10 s later, the next burst, 30 s in, carries an
  // uptime of 20 s: a start.
  const WallTime boot = at + 10s;
  burst(at + 30s, boot);
  // This burst comes 86 s after the last, off the 61 s rhythm, with the uptime still counting from
  // the same boot: the press.
  burst(at + 30s + 61s + 25s, boot);
  ASSERT_EQ(log.last(), 3u);  // appeared, announced (started), announced (off schedule)
  const FinderCounters counters;
  const ServeView view{table, log, counters, at + 120s};

  // Each request goes through serve, so the route and the since parsing are tested together with
  // the renderer.
  auto get = [&](std::string query) {
    const http::Response r = serve(http::Request{"GET", "/live.json", std::move(query)}, view);
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  };
  const auto all = get("since=0");
  EXPECT_EQ(all["last"], 3);
  ASSERT_EQ(all["events"].size(), 3u);
  EXPECT_EQ(all["events"][0]["event"]["event"], "appeared");
  EXPECT_EQ(all["events"][1]["event"]["cause"], "started");
  EXPECT_EQ(all["events"][1]["press"], false);
  EXPECT_EQ(all["events"][2]["event"]["cause"], "off schedule");
  EXPECT_EQ(all["events"][2]["press"], true);
  EXPECT_EQ(all["machines"].size(), 1u);
  // since=2 is below last() = 3, so the answer has one event and includes the machines.
  const auto tail = get("since=2");
  EXPECT_EQ(tail["events"].size(), 1u);
  EXPECT_TRUE(tail.contains("machines"));
  // When since equals last(), the answer has neither events nor machines unless full is asked for.
  const auto quiet = get("since=3");
  EXPECT_TRUE(quiet["events"].empty());
  EXPECT_FALSE(quiet.contains("machines"));
  EXPECT_TRUE(get("since=3&full=1").contains("machines"));
}

// Content types are compared by prefix, so charset and other parameters may follow. A traversal
// path and a trailing slash must not match any route.
TEST(ServePages, RoutesAndTypes) {
  const MachineTable table;
  const EventLog log;
  const FinderCounters counters;
  const ServeView view{table, log, counters, T0};
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  for (const Case& c : {Case{"/", 200, "text/html; charset=utf-8"}, Case{"/app.js", 200, "text/javascript"},
                        Case{"/style.css", 200, "text/css"}, Case{"/machines.json", 200, "application/json"},
                        Case{"/machines.csv", 200, "text/csv"}, Case{"/targets", 200, "application/json"},
                        Case{"/metrics", 200, "text/plain; version=0.0.4"}, Case{"/../etc/passwd", 404, "text/plain"},
                        Case{"/app.js/", 404, "text/plain"}}) {
    const http::Response r = serve(http::Request{"GET", c.path, ""}, view);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.content_type.starts_with(c.type)) << c.path << ": " << r.content_type;
  }
  // With an empty table, the CSV is the header alone.
  EXPECT_EQ(serve(http::Request{"GET", "/machines.csv", ""}, view).body, machines_csv({}));
}

// These are plain substring scans: any " on" anywhere in the HTML fails the test, prose included,
// and so does any listed name appearing anywhere in the script.
TEST(PageAssets, ThePageHasNoInlineScriptAndWritesNoMarkup) {
  const std::string_view html = PAGE_HTML;
  EXPECT_NE(html.find("<script src=\"/app.js\" defer></script>"), std::string_view::npos);
  EXPECT_EQ(html.find("<script>"), std::string_view::npos);
  EXPECT_EQ(html.find(" on"), std::string_view::npos);  // no onclick= and the like
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
    EXPECT_EQ(PAGE_SCRIPT.find(sink), std::string_view::npos) << sink;
  EXPECT_EQ(html.find("http"), std::string_view::npos);  // loads nothing from elsewhere
  EXPECT_EQ(PAGE_STYLE.find("url("), std::string_view::npos);
}

}  // namespace
}  // namespace corvos::find
