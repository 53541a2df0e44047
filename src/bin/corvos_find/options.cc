/*
 * Turns the finder's arguments into a FindOptions value, or into help, version or usage-error
 * text, using CLI11. Every seconds option is read as a double, checked by one shared validator and
 * only then rounded to milliseconds. Options that cannot be combined are declared as exclusions,
 * and --serve and -o get their own parsing once CLI11 has finished. Every exception CLI11 throws
 * is caught here, so a caller only ever sees the variant.
 */
#include "bin/corvos_find/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>

#include "bin/corvos_find/http_server.h"
#include "bin/corvos_find/serve_pages.h"

namespace corvos::find {
namespace {

// One week, 604800 s: the largest value any seconds option accepts, and the number the validator's
// message prints.
constexpr double MAX_SECONDS = 7 * 24 * 3600.0;

// Rounds to the nearest millisecond, so 0.5 gives 500 and 4.5 gives 4500; the validator has
// already bounded the value, so the product fits easily.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// A CLI11 validator returns an empty string to accept and any other string as the error, which
// CLI11 reports after the option's name, as in "--timeout: must be ...". The empty description
// keeps the help text free of a validator note.
CLI::Validator positive_seconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        // lexical_cast fails on trailing text such as "3s"; isfinite rejects nan and inf, which do
        // parse; the lower bound rejects 0 and negatives, and the upper one rejects 1e9.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0.001 ||
            value > MAX_SECONDS)
          return "must be a number of seconds from 0.001 to " + std::to_string(static_cast<long>(MAX_SECONDS));
        return {};
      },
      "");
}

// "ip,mac, model": the columns in the order named. Several -o add up.
std::variant<std::vector<Column>, UsageError> parse_columns(const std::vector<std::string>& lists) {
  std::vector<Column> columns;
  for (const std::string& list : lists) {
    std::size_t start = 0;
    for (;;) {
      // find returns npos when no comma is left, and min turns that into the list's end, so the
      // last piece is taken whole.
      const std::size_t comma = std::min(list.find(',', start), list.size());
      std::string_view name = std::string_view(list).substr(start, comma - start);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      // Only spaces are trimmed before the lookup. An empty piece, from "ip,,mac" or a trailing
      // comma, finds no column and gets its own message.
      const auto column = column_named(name);
      if (!column)
        return UsageError{"--columns: " +
                          (name.empty() ? std::string("an empty column name")
                                        : "no column named '" + std::string(name) + "'") +
                          "; the columns are " + column_names()};
      // Duplicates are checked across every -o, so "-o ip -o IP" fails; the message quotes the
      // name as it was written.
      if (std::find(columns.begin(), columns.end(), *column) != columns.end())
        return UsageError{"--columns: " + std::string(name) + " is named twice"};
      columns.push_back(*column);
      // The piece that ended at the list's end was the last one; otherwise the next piece starts
      // just past the comma.
      if (comma == list.size()) break;
      start = comma + 1;
    }
  }
  return columns;
}

}  // namespace

// The doubles hold the defaults in seconds (3, 30 and 180), matching FindOptions's millisecond
// defaults, and are converted only after a successful parse. --watch, --wide and --verbose write
// straight into options.
ParsedFindOptions parse_find_options(const std::vector<std::string>& args) {
  FindOptions options;
  double timeout = 3, interval = 30, gone_after = 180;
  std::string interface_name;
  std::vector<std::string> column_lists;
  bool json = false, csv = false, no_probe = false;

  CLI::App app{
      "Lists the corvos mining machines on the local network: it probes for them and listens to\n"
      "their discovery bursts (IP Reporter lines on UDP 14235, JSON beacons on 14237, mDNS\n"
      "announcements on 224.0.0.251:5353), then prints one row per machine.",
      "corvos-find"};
  // The version flag makes parse throw CallForVersion, which is answered below with the same text.
  app.set_version_flag("--version", "corvos-find " CORVOS_FIND_VERSION);
  app.footer(
      "Exit status: 0 when at least one machine was found, 1 when none was, 2 for a usage error.\n"
      "Colour only on a terminal, and never when NO_COLOR is set. See corvos-find(1).");
  app.add_option("--timeout", timeout, "How long to listen, default 3")
      ->type_name("SECONDS")
      ->check(positive_seconds());
  app.add_option("--interface", interface_name, "Probe and listen on this interface only")->type_name("NAME");
  auto* json_flag = app.add_flag("--json", json, "JSON Lines: one object per machine (or per event with --watch)");
  auto* csv_flag = app.add_flag("--csv", csv, "CSV with a header row");
  json_flag->excludes(csv_flag);
  csv_flag->excludes(json_flag);
  auto* watch_flag = app.add_flag("--watch", options.watch,
                                  "Run until interrupted, printing a line per event, then the table");
  csv_flag->excludes(watch_flag);
  watch_flag->excludes(csv_flag);
  app.add_option("--interval", interval, "Seconds between probes with --watch, default 30")
      ->type_name("SECONDS")
      ->check(positive_seconds());
  app.add_option("--gone-after", gone_after,
                 "With --watch, a machine unheard this long is gone, default 180")
      ->type_name("SECONDS")
      ->check(positive_seconds());
  std::string serve;
  // expected(0, 1) lets --serve stand alone. CLI11 does not take a following option such as --csv
  // as its value, so "--serve --csv" still reaches the exclusion.
  auto* serve_option =
      app.add_option("--serve", serve,
                     "Run as --watch does and serve the machines over HTTP: a live page, JSON, CSV, "
                     "Prometheus targets and metrics. ADDRESS defaults to 127.0.0.1, PORT to " +
                         std::to_string(DEFAULT_SERVE_PORT))
          ->type_name("[ADDRESS:]PORT")
          ->expected(0, 1);
  serve_option->excludes(csv_flag);
  csv_flag->excludes(serve_option);
  // Each -o takes exactly one LIST, and TakeAll keeps every occurrence in order, so column_lists
  // may hold several lists for parse_columns to join.
  auto* columns_option =
      app.add_option("-o,--columns", column_lists,
                     "The table's or CSV's columns, in order, comma-separated: " + column_names())
          ->type_name("LIST")
          ->expected(1)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  columns_option->excludes(json_flag);
  json_flag->excludes(columns_option);
  app.add_flag("--wide", options.wide, "Never cut the table to the terminal's width");
  app.add_flag("--no-probe", no_probe, "Listen only; send nothing");
  app.add_flag("-v,--verbose", options.verbose, "Report skipped datagrams and sockets on standard error");

  // CLI11 expects a program name in argv[0]. The pointers borrow args's strings, which outlive the
  // parse.
  std::vector<const char*> argv{"corvos-find"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return ShowText{app.help()};
  } catch (const CLI::CallForVersion&) {
    return ShowText{std::string("corvos-find ") + CORVOS_FIND_VERSION + "\n"};
  } catch (const CLI::ParseError& e) {
    return UsageError{e.what()};
  } catch (const std::exception& e) {
    // Anything else CLI11 throws becomes a usage error, which keeps the promise that this function
    // never throws.
    return UsageError{e.what()};
  }
  options.timeout = to_ms(timeout);
  options.interval = to_ms(interval);
  options.gone_after = to_ms(gone_after);
  if (!interface_name.empty()) options.interface_name = interface_name;
  // --json and --csv exclude each other, so at most one of them is set here.
  options.format = json ? OutputFormat::json : csv ? OutputFormat::csv : OutputFormat::table;
  options.probe = !no_probe;
  if (serve_option->count() > 0) {
    const std::string where = serve.empty() ? std::to_string(DEFAULT_SERVE_PORT) : serve;
    options.serve = http::parse_listen_address(where);
    if (!options.serve) return UsageError{"--serve: not [ADDRESS:]PORT: " + serve};
    // Serving runs the watch loop, so --serve implies --watch even when --watch was not given.
    options.watch = true;
  }
  if (!column_lists.empty()) {
    auto columns = parse_columns(column_lists);
    if (auto* error = std::get_if<UsageError>(&columns)) return *error;
    options.columns = std::get<std::vector<Column>>(std::move(columns));
  }
  return options;
}

}  // namespace corvos::find
