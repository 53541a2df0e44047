// The process-wide logger as the daemon sets it up: the environment
// variables, colour codes in redirected output, and standard output that
// cannot be written.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "subprocess.h"

namespace corvos {
namespace {

using testing::run_process;
using testing::RunOptions;
using testing::StdoutMode;

// Splits on '\n' and drops the newlines. A final piece without one gets "<no newline>" appended,
// so it cannot match a line pattern. Empty text gives no lines, and "a\n\nb" gives "a", "", "b<no
// newline>".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// env is taken by value so that PATH can be appended without changing the caller's vector. Output
// is captured unless a mode is given.
testing::RunResult probe(std::vector<std::string> env, StdoutMode mode = StdoutMode::Capture) {
  env.push_back("PATH=/usr/bin:/bin");
  return run_process(LOG_PROBE_BIN, {}, RunOptions{env, mode});
}

// The messages in the order the probe emits them; the last two are DEBUG.
const std::vector<std::string> MESSAGES = {
    "discovery service exited with error",
    "listening for Bitmain IP Reporter discovery requests",
    "watching recovery-button GPIO read-only",
    "periodic discovery burst failed",
    "recovery-button edge triggered discovery burst",
    "button-triggered discovery burst failed",
    "discovery burst sent",
    "discovery packet send failed",
    "ipmac discovery reply failed",
    "Bitmain-compatible discovery reply failed",
    "answered IP Reporter discovery request",
    "IP Reporter discovery receive failed",
    "recovery-button GPIO read failed; continuing periodic beacon",
    "dropped IP Reporter request from off-link sender",
    "ignored IP Reporter datagram that is not a request",
};

// A plain line: a UTC timestamp with six fractional digits and Z, the level padded to five
// characters (so INFO and WARN carry a leading blank), the target, and then the message in group
// 2.
const std::regex PLAIN_LINE(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|DEBUG) corvos_discovery: (.*))");
// The same shape, with the timestamp, the level, the target and the colon each wrapped in its own
// escape sequence and reset. The message is still group 2.
const std::regex COLOUR_LINE(
    "\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m "
    "\x1b\\[3[234]m( INFO| WARN|DEBUG)\x1b\\[0m "
    "\x1b\\[2mcorvos_discovery\x1b\\[0m\x1b\\[2m:\x1b\\[0m (.*)");

// The messages of the printed lines, or a note for a line of the wrong shape.
std::vector<std::string> messages(const std::string& out, const std::regex& shape) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(out)) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      found.push_back("malformed: " + line);
      continue;
    }
    const std::string rest = m[2];
    std::string message = "unknown: " + rest;
    // Matched by prefix because the printed messages carry fields after the fixed text. A line
    // that starts with no known message is kept as "unknown: …".
    for (const std::string& known : MESSAGES) {
      if (rest.starts_with(known)) message = known;
    }
    found.push_back(message);
  }
  return found;
}

// first(13) is every event except the last two, which are DEBUG: the default output.
std::vector<std::string> first(std::size_t n) {
  return {MESSAGES.begin(), MESSAGES.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The eight WARN events in emission order, which is what a warn filter must print.
const std::vector<std::string> WARN_MESSAGES = {
    MESSAGES[0], MESSAGES[3], MESSAGES[5], MESSAGES[7], MESSAGES[8], MESSAGES[9], MESSAGES[11], MESSAGES[12]};

TEST(LogOutput, FilterVariable) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // An unreadable or unparseable filter falls back to the default 13 lines. An empty filter, a
  // lone comma, or one that names only another target prints nothing. So does error, since no
  // probe event is expected at that level.
  const Case cases[] = {
      {{}, first(13)},
      {{"CORVOS_DISCOVERY_LOG=\xff"}, first(13)},
      {{"CORVOS_DISCOVERY_LOG=info,corvos_discovery=bogus"}, first(13)},
      {{"CORVOS_DISCOVERY_LOG=warn"}, WARN_MESSAGES},
      {{"CORVOS_DISCOVERY_LOG=corvos_discovery=warn"}, WARN_MESSAGES},
      {{"CORVOS_DISCOVERY_LOG=error"}, {}},
      {{"CORVOS_DISCOVERY_LOG=off"}, {}},
      {{"CORVOS_DISCOVERY_LOG="}, {}},
      {{"CORVOS_DISCOVERY_LOG=,"}, {}},
      {{"CORVOS_DISCOVERY_LOG=other=trace"}, {}},
      {{"CORVOS_DISCOVERY_LOG=debug"}, MESSAGES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    std::vector<std::string> env = c.env;
    // NO_COLOR=1 keeps every case on PLAIN_LINE.
    env.push_back("NO_COLOR=1");
    const auto r = probe(env);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(messages(r.out, PLAIN_LINE), c.want);
  }
}

TEST(LogOutput, ColourCodesUnlessNoColorHoldsText) {
  struct Case {
    std::vector<std::string> env;
    bool colour;
  };
  // Colour stays on when NO_COLOR is unset, empty or not valid text. It is off for any other
  // value, even "false".
  const Case cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=\xff"}, true},
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR=false"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    const auto r = probe(c.env);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(messages(r.out, c.colour ? COLOUR_LINE : PLAIN_LINE), first(13));
    // The escape byte is checked directly as well as through the regex, so colour is seen both
    // where it should be and where it should not.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colour);
  }
}

// Read as the logger reads it: time() comes from the coarse clock, which can
// still be in the second before one the logger has already stamped.
std::string utc_now_to_the_second() {
  // tv_sec alone truncates to the whole second, which is compared with the first 19 characters of
  // the stamp.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t t = now.tv_sec;
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  return buf;
}

TEST(LogOutput, TimeStampIsTheUtcWallClock) {
  const std::string before = utc_now_to_the_second();
  const auto r = probe({"NO_COLOR=1"});
  const std::string after = utc_now_to_the_second();
  // 27 characters is the full stamp: 19 to the seconds, a dot, 6 digits and Z.
  ASSERT_GE(r.out.size(), 27u);
  const std::string stamp = r.out.substr(0, 19);
  // Plain string comparison works because the fixed-width, zero-padded format sorts in time order.
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
}

TEST(LogOutput, UnwritableOutputIsReportedAndTheProcessGoesOn) {
  struct Case {
    StdoutMode mode;
    std::string error;
  };
  const Case cases[] = {
      {StdoutMode::BrokenPipe, "Broken pipe (os error 32)"},
      {StdoutMode::Closed, "Bad file descriptor (os error 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = probe({}, c.mode);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    std::string want;
    // One report for each of the 13 default events, each followed by a blank line, with the OS
    // error text taken from the write.
    for (int i = 0; i < 13; ++i) want += "failed to write log event to output: " + c.error + "\n\n";
    EXPECT_EQ(r.err, want);
  }
}

}  // namespace
}  // namespace corvos
