// The real corvos-discovery binary on its early paths: the usage text, the
// command-line errors and their exit statuses, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subprocess.h"

namespace corvos {
namespace {

using testing::run_process;
using testing::RunOptions;

// One line with a single trailing newline, though the literal is split in two: the whole of
// standard output for a help request, and the tail of standard error for every rejected command
// line.
constexpr std::string_view USAGE =
    "Usage: corvos-discovery [--once] [--interval-seconds N] [--button-gpio N] [--model NAME] "
    "[--api-port N]\n";

// Expected standard error of a rejected command line: the program prefix, the message, a newline,
// then the usage line, so "x" gives "corvos-discovery: x\n" followed by USAGE.
std::string error_output(std::string_view message) {
  return "corvos-discovery: " + std::string(message) + "\n" + std::string(USAGE);
}

// Trace label with each argument in brackets, so empty arguments stay visible: {"", "-h"} shows as
// "[] [-h] ".
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

// One expected run: the arguments, the exit status, and the exact bytes of standard output and
// standard error.
struct Case {
  std::vector<std::string> args;
  int exit_status;
  std::string out;
  std::string err;
};

// Each case starts the binary afresh with the given environment, and every field of the result is
// compared in full.
void run_cases(const std::vector<Case>& cases, const std::vector<std::string>& env) {
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    const auto r = run_process(CORVOS_DISCOVERY_BIN, c.args, RunOptions{env});
    // An ASSERT returns from run_cases, so a timed-out run ends the batch instead of comparing the
    // output of a process that never finished.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Built once on first use and shared by two tests. The order of arguments decides the outcome:
// --help before an unknown argument exits 0, but an unknown argument before --help fails with
// status 2. The "=value" form is rejected as unknown, and a negative interval counts as not an
// integer.
const std::vector<Case>& early_exits() {
  static const std::vector<Case> cases = {
      {{"--help"}, 0, std::string(USAGE), ""},
      {{"-h"}, 0, std::string(USAGE), ""},
      {{"--help", "--bogus"}, 0, std::string(USAGE), ""},
      {{"--once", "-h", "--api-port", "0"}, 0, std::string(USAGE), ""},
      {{"--bogus", "--help"}, 2, "", error_output("unknown argument: --bogus")},
      {{"--interval-seconds=30"}, 2, "", error_output("unknown argument: --interval-seconds=30")},
      {{""}, 2, "", error_output("unknown argument: ")},
      {{"--interval-seconds"}, 2, "", error_output("--interval-seconds requires a value")},
      {{"--interval-seconds", "-5"}, 2, "", error_output("--interval-seconds must be an integer")},
      {{"--api-port", "65536"}, 2, "", error_output("--api-port must be in 1..65535")},
      {{"--api-port", "http"}, 2, "", error_output("--api-port must be an integer")},
  };
  return cases;
}

// A fixed PATH is the only variable set for this run.
TEST(Cli, UsageAndErrors) { run_cases(early_exits(), {"PATH=/usr/bin:/bin"}); }

// The early paths write plain text only: no log line, whatever the filter
// and colour settings say.
TEST(Cli, EarlyExitsLogNothing) {
  // The same table, with the most verbose filter and NO_COLOR set but empty. The expected streams
  // are unchanged byte for byte, so any log line in either stream fails the case.
  run_cases(early_exits(), {"PATH=/usr/bin:/bin", "CORVOS_DISCOVERY_LOG=trace", "NO_COLOR="});
}

// Each expected message holds the replacement character's bytes wherever a bad sequence stood. A
// value that is not valid text is still reported only as not an integer, and -h before a bad
// argument still exits 0.
TEST(Cli, ArgumentsThatAreNotUtf8) {
  run_cases(
      {
          // Each invalid sequence is replaced by U+FFFD before matching.
          {{"\xff"}, 2, "", error_output("unknown argument: \xef\xbf\xbd")},
          {{"--he\xe9lp"}, 2, "", error_output("unknown argument: --he\xef\xbf\xbdlp")},
          {{"--once", "\xc3\x28\xed\xa0\x80"},
           2,
           "",
           error_output("unknown argument: \xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
          {{"--interval-seconds", "3\x80"}, 2, "",
           error_output("--interval-seconds must be an integer")},
          {{"-h", "\xff"}, 0, std::string(USAGE), ""},
      },
      {"PATH=/usr/bin:/bin"});
}

// With nowhere to write, the exit status still tells the outcome.
TEST(Cli, UnwritableStreamsDoNotChangeTheExitStatus) {
  // With standard output closed, the usage text has nowhere to go, yet the exit status is 0 and
  // nothing is reported on standard error.
  RunOptions closed{{"PATH=/usr/bin:/bin"}, testing::StdoutMode::Closed};
  auto r = run_process(CORVOS_DISCOVERY_BIN, {"--help"}, closed);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");

  // A broken pipe on standard output must not kill the process by signal; only the status and the
  // signal are checked here.
  RunOptions broken{{"PATH=/usr/bin:/bin"}, testing::StdoutMode::BrokenPipe};
  r = run_process(CORVOS_DISCOVERY_BIN, {"-h"}, broken);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace corvos
