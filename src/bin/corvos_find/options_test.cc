/*
 * Checks parse_find_options against a table of argument lists. describe turns each result into one
 * line that names the outcome and every field differing from its default, and each case compares
 * that line with the one it expects. A second test looks for every option, and for the footer's
 * notes, in the help text.
 */
#include "bin/corvos_find/options.h"

#include <gtest/gtest.h>

namespace corvos::find {
namespace {

// One line per outcome, so that a table of cases can name what it wants.
std::string describe(const ParsedFindOptions& parsed) {
  // Version text begins with "corvos-find " and help text does not, so that prefix is enough to
  // tell them apart.
  if (const auto* text = std::get_if<ShowText>(&parsed))
    return text->text.rfind("corvos-find ", 0) == 0 ? "version" : "help";
  if (const auto* error = std::get_if<UsageError>(&parsed)) return "error: " + error->message;
  const auto& o = std::get<FindOptions>(parsed);
  std::string out = "run timeout=" + std::to_string(o.timeout.count()) + "ms";
  // The table format adds nothing, so a default run reads just "run timeout=3000ms".
  out += o.format == OutputFormat::json ? " json" : o.format == OutputFormat::csv ? " csv" : "";
  // Interval and gone-after are printed only under watch. The --serve cases show them because
  // --serve sets watch.
  if (o.watch)
    out += " watch interval=" + std::to_string(o.interval.count()) + "ms gone=" +
           std::to_string(o.gone_after.count()) + "ms";
  if (!o.probe) out += " no-probe";
  if (o.verbose) out += " verbose";
  if (o.interface_name) out += " on " + *o.interface_name;
  if (o.serve) out += " serve " + o.serve->to_string();
  if (o.columns) {
    out += " columns=";
    // Comparing with back() by value places the commas correctly only because parse_columns
    // refuses a column named twice.
    for (Column c : *o.columns) out += std::string(column_header(c)) + (c == o.columns->back() ? "" : ",");
  }
  if (o.wide) out += " wide";
  return out;
}

TEST(FindOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The error texts come verbatim from CLI11 or from the parser's own messages, so a change in
  // CLI11's wording shows up here. "70000" is not accepted as a port, and "1e9" is more than a
  // week.
  const Case cases[] = {
      {{}, "run timeout=3000ms"},
      {{"--timeout", "0.5", "--csv", "--no-probe", "-v"}, "run timeout=500ms csv no-probe verbose"},
      {{"--timeout=10", "--json", "--interface", "eth1"}, "run timeout=10000ms json on eth1"},
      {{"--watch"}, "run timeout=3000ms watch interval=30000ms gone=180000ms"},
      {{"--watch", "--json", "--interval", "2", "--gone-after", "4.5"},
       "run timeout=3000ms json watch interval=2000ms gone=4500ms"},
      {{"--serve"}, "run timeout=3000ms watch interval=30000ms gone=180000ms serve 127.0.0.1:9477"},
      {{"--serve", "0.0.0.0:8080", "--json"},
       "run timeout=3000ms json watch interval=30000ms gone=180000ms serve 0.0.0.0:8080"},
      {{"--serve=9000"}, "run timeout=3000ms watch interval=30000ms gone=180000ms serve 127.0.0.1:9000"},
      {{"--serve", "host:80"}, "error: --serve: not [ADDRESS:]PORT: host:80"},
      {{"--serve", "70000"}, "error: --serve: not [ADDRESS:]PORT: 70000"},
      {{"--serve", "--csv"}, "error: --csv excludes --serve"},
      {{"--help"}, "help"},
      {{"-h", "--bogus"}, "help"},
      {{"--version"}, "version"},
      {{"--json", "--csv"}, "error: --json excludes --csv"},
      {{"--csv", "--watch"}, "error: --csv excludes --watch"},
      {{"--timeout", "0"}, "error: --timeout: must be a number of seconds from 0.001 to 604800"},
      {{"--timeout", "-1"}, "error: --timeout: must be a number of seconds from 0.001 to 604800"},
      {{"--timeout", "nan"}, "error: --timeout: must be a number of seconds from 0.001 to 604800"},
      {{"--timeout", "3s"}, "error: --timeout: must be a number of seconds from 0.001 to 604800"},
      {{"--interval", "1e9"}, "error: --interval: must be a number of seconds from 0.001 to 604800"},
      {{"--timeout"}, "error: --timeout: 1 required SECONDS missing"},
      {{"eth0"}, "error: The following argument was not expected: eth0"},
      {{"--bogus"}, "error: The following argument was not expected: --bogus"},
      {{"-o", "ip,MAC, corvd_status ,model"}, "run timeout=3000ms columns=IP,MAC,CORVD,MODEL"},
      {{"--csv", "--columns=heard", "-o", "uptime_s,first_seen"}, "run timeout=3000ms csv columns=HEARD,UPTIME,FIRST_SEEN"},
      {{"--wide", "--watch"}, "run timeout=3000ms watch interval=30000ms gone=180000ms wide"},
      {{"-o", "ip,host"},
       "error: --columns: no column named 'host'; the columns are ip, mac, model, hostname, platform, corvd, uptime, "
       "api, first_seen, last_seen, heard"},
      {{"-o", "ip,,mac"},
       "error: --columns: an empty column name; the columns are ip, mac, model, hostname, platform, corvd, uptime, "
       "api, first_seen, last_seen, heard"},
      {{"-o", "ip", "-o", "IP"}, "error: --columns: IP is named twice"},
      {{"-o"}, "error: --columns: 1 required LIST missing"},
      {{"--json", "-o", "ip"}, "error: --json excludes --columns"},
  };
  // The cases have no names, so SCOPED_TRACE prints each case's arguments alongside any failure.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(describe(parse_find_options(c.args)), c.want);
  }
}

// first_seen appears because the help for --columns lists column_names(); NO_COLOR and the exit
// status come from the footer.
TEST(FindOptions, HelpNamesEveryOptionAndTheExitStatuses) {
  const auto parsed = parse_find_options({"--help"});
  const std::string& help = std::get<ShowText>(parsed).text;
  for (const char* option : {"--timeout", "--interface", "--json", "--csv", "--watch", "--interval", "--gone-after",
                             "--no-probe", "--verbose", "--serve", "--version", "--columns", "--wide", "first_seen",
                             "NO_COLOR", "Exit status: 0"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace corvos::find
