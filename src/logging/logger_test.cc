/*
 * Tests Logger's output end to end and StdoutSink's behaviour against real descriptors. The Logger
 * tests use a FakeClock set to a fixed wall time and a CapturingSink, and compare each line byte
 * for byte, with and without colour. CountingClock shows that an event below the filter never
 * reads the clock or reaches the sink. The StdoutSink tests put pipes or a socket pair in place of
 * standard output and error, keep the output's reader from reading, and check that lines arrive
 * whole and in order, that drops are counted and reported on schedule, and that failed writes are
 * reported.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"
#include "capturing_sink.h"
#include "fake_clock.h"
#include "watchdog.h"

namespace corvos::log {
namespace {

using testing::CapturingSink;
using testing::FakeClock;

// 2025-03-01T08:15:30.123456Z
Clock::WallTime golden_time() {
  // Exact to the microsecond, so format_line's truncation leaves the fraction as 123456.
  return Clock::WallTime{} + std::chrono::seconds(1740816930) + std::chrono::microseconds(123456);
}

// "trace" passes every level, so each emitted event reaches the sink.
LogFilter everything() { return LogFilter::from_env_value("trace"); }

// Emits every catalogue event once, with field values that show each kind:
// numbers, texts with spaces and punctuation, the quoted target.
void emit_catalogue(Logger& log) {
  // The order of these calls is the order of the expected lines in GoldenLinesWithoutColour.
  log.emit(events::ServiceExitedWithError{"Address already in use (os error 98)"});
  log.emit(events::ListeningForRequests{14235});
  // 4294967295, the largest 32-bit value, shows that a number field is printed with all its
  // digits.
  log.emit(events::WatchingButton{4294967295u, "/sys/class/gpio/gpio4294967295/value"});
  log.emit(events::PeriodicBurstFailed{"Network is unreachable (os error 101)"});
  log.emit(events::ButtonTriggeredBurst{0});
  log.emit(events::ButtonBurstFailed{"Permission denied (os error 13)"});
  log.emit(events::BurstSent{"Antminer S19j Pro", "192.0.2.10", "02:00:5e:10:00:01"});
  log.emit(events::PacketSendFailed{"mdns", "Network is unreachable (os error 101)"});
  log.emit(events::IpmacReplyFailed{"192.0.2.7:51000", "No buffer space available (os error 105)"});
  log.emit(events::BitmainReplyFailed{"192.0.2.7:51000", "Message too long (os error 90)"});
  // The largest 64-bit length and an empty text show both ends of the value forms: all twenty
  // digits, and nothing at all after '='.
  log.emit(events::AnsweredRequest{"192.0.2.7:51000", 18446744073709551615u, "unknown", ""});
  log.emit(events::ReceiveFailed{"Connection refused (os error 111)"});
  log.emit(events::ButtonReadFailed{17, "/sys/class/gpio/gpio17/value",
                                    "No such file or directory (os error 2)"});
  log.emit(events::RequestDropped{"198.51.100.4:14235", "192.0.2.10"});
  log.emit(events::DatagramIgnored{"192.0.2.7:14235", "report line"});
  log.emit(events::RequestOverBudget{"192.0.2.7:8600", "budget spent"});
  log.emit(events::FinderReplyFailed{"corv", "192.0.2.7:51000", "Network is unreachable (os error 101)"});
}

TEST(Logger, GoldenLinesWithoutColour) {
  FakeClock clock;
  clock.set_wall(golden_time());
  CapturingSink sink;
  // Colour off, so the expected lines contain no escape codes.
  Logger log(everything(), false, clock, sink);
  emit_catalogue(log);
  const std::vector<std::string> want = {
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: discovery service exited with error "
      "error=Address already in use (os error 98)\n",
      "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: listening for Bitmain IP Reporter "
      "discovery requests port=14235\n",
      "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: watching recovery-button GPIO read-only "
      "gpio=4294967295 path=/sys/class/gpio/gpio4294967295/value\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: periodic discovery burst failed "
      "error=Network is unreachable (os error 101)\n",
      "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: recovery-button edge triggered "
      "discovery burst gpio=0\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: button-triggered discovery burst failed "
      "error=Permission denied (os error 13)\n",
      "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: discovery burst sent "
      "model=Antminer S19j Pro ip=192.0.2.10 mac=02:00:5e:10:00:01\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: discovery packet send failed "
      "target=\"mdns\" error=Network is unreachable (os error 101)\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: ipmac discovery reply failed "
      "peer=192.0.2.7:51000 error=No buffer space available (os error 105)\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: Bitmain-compatible discovery reply "
      "failed peer=192.0.2.7:51000 error=Message too long (os error 90)\n",
      "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: answered IP Reporter discovery request "
      "peer=192.0.2.7:51000 request_len=18446744073709551615 ip=unknown mac=\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: IP Reporter discovery receive failed "
      "error=Connection refused (os error 111)\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: recovery-button GPIO read failed; "
      "continuing periodic beacon gpio=17 path=/sys/class/gpio/gpio17/value "
      "error=No such file or directory (os error 2)\n",
      "2025-03-01T08:15:30.123456Z DEBUG corvos_discovery: dropped IP Reporter request from "
      "off-link sender peer=198.51.100.4:14235 destination=192.0.2.10\n",
      "2025-03-01T08:15:30.123456Z DEBUG corvos_discovery: ignored IP Reporter datagram that is "
      "not a request peer=192.0.2.7:14235 reason=report line\n",
      "2025-03-01T08:15:30.123456Z DEBUG corvos_discovery: dismissed IP Reporter request over the "
      "sender's budget peer=192.0.2.7:8600 reason=budget spent\n",
      "2025-03-01T08:15:30.123456Z  WARN corvos_discovery: corvos-find query reply failed "
      "target=\"corv\" peer=192.0.2.7:51000 error=Network is unreachable (os error 101)\n",
  };
  // The whole vector is compared, so an extra, missing or reordered line fails as well as a wrong
  // one.
  EXPECT_EQ(sink.lines, want);
}

TEST(Logger, GoldenLinesWithColour) {
  FakeClock clock;
  clock.set_wall(golden_time());
  CapturingSink sink;
  Logger log(everything(), true, clock, sink);
  // One event for each shape: a quoted text field, several plain fields, and a DEBUG level with
  // its own colour.
  log.emit(events::PacketSendFailed{"bitmain", "Network is unreachable (os error 101)"});
  log.emit(events::AnsweredRequest{"192.0.2.7:51000", 14, "192.0.2.10", "02:00:5e:10:00:01"});
  log.emit(events::RequestDropped{"198.51.100.4:14235", "192.0.2.10"});
  const std::vector<std::string> want = {
      "\x1b[2m2025-03-01T08:15:30.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
      "\x1b[2mcorvos_discovery\x1b[0m\x1b[2m:\x1b[0m discovery packet send failed "
      "\x1b[3mtarget\x1b[0m\x1b[2m=\x1b[0m\"bitmain\" "
      "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mNetwork is unreachable (os error 101)\n",
      "\x1b[2m2025-03-01T08:15:30.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[2mcorvos_discovery\x1b[0m\x1b[2m:\x1b[0m answered IP Reporter discovery request "
      "\x1b[3mpeer\x1b[0m\x1b[2m=\x1b[0m192.0.2.7:51000 "
      "\x1b[3mrequest_len\x1b[0m\x1b[2m=\x1b[0m14 "
      "\x1b[3mip\x1b[0m\x1b[2m=\x1b[0m192.0.2.10 "
      "\x1b[3mmac\x1b[0m\x1b[2m=\x1b[0m02:00:5e:10:00:01\n",
      "\x1b[2m2025-03-01T08:15:30.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
      "\x1b[2mcorvos_discovery\x1b[0m\x1b[2m:\x1b[0m dropped IP Reporter request from off-link "
      "sender \x1b[3mpeer\x1b[0m\x1b[2m=\x1b[0m198.51.100.4:14235 "
      "\x1b[3mdestination\x1b[0m\x1b[2m=\x1b[0m192.0.2.10\n",
  };
  EXPECT_EQ(sink.lines, want);
}

TEST(Logger, WholeSecondEndsInSixZeros) {
  FakeClock clock;
  // A whole second with no fraction: the stamp still ends in six zeros.
  clock.set_wall(Clock::WallTime{} + std::chrono::seconds(1740816931));
  CapturingSink sink;
  Logger log(everything(), false, clock, sink);
  log.emit(events::ListeningForRequests{14235});
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0],
            "2025-03-01T08:15:31.000000Z  INFO corvos_discovery: listening for Bitmain IP "
            "Reporter discovery requests port=14235\n");
}

// Counts wall-clock readings: a suppressed event must not even take a time
// stamp.
class CountingClock final : public Clock {
 public:
  // Returns a fixed zero; only wall readings are counted, because Logger::write takes its time
  // stamp from wall_now.
  Instant now() const override { return {}; }
  WallTime wall_now() const override {
    ++wall_reads;
    return {};
  }
  void sleep_for(std::chrono::nanoseconds) override {}
  // Mutable so that the const wall_now can count.
  mutable int wall_reads = 0;
};

TEST(Logger, SuppressedEventsCostNoFormatting) {
  CountingClock clock;
  CapturingSink sink;
  // With "warn", BurstSent (INFO) and RequestDropped (DEBUG) are suppressed and ReceiveFailed
  // (WARN) passes.
  Logger log(LogFilter::from_env_value("warn"), false, clock, sink);
  log.emit(events::BurstSent{"m", "i", "a"});
  log.emit(events::RequestDropped{"p", "d"});
  // Neither the clock nor the sink was touched by the two suppressed events.
  EXPECT_EQ(clock.wall_reads, 0);
  EXPECT_TRUE(sink.lines.empty());
  log.emit(events::ReceiveFailed{"e"});
  // The one passing event reads the wall clock exactly once.
  EXPECT_EQ(clock.wall_reads, 1);
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(Logger, ProcessLoggerBeforeInitLetsNothingThrough) {
  // Holds only while init_logging has not run in this process, since logger() returns the silent
  // logger, built from a filter without directives, until then.
  for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
    EXPECT_FALSE(logger().enabled(static_cast<EventId>(i)));
  }
}

// Standard output and standard error stand-ins.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    // Both ends are non-blocking so drain returns when the pipe is empty; if pipe2 fails, both
    // ends stay empty and the tests' ASSERT_TRUE stops them.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
  // Reads until read returns 0 or fails; on an empty non-blocking pipe it fails with EAGAIN, which
  // ends the loop.
  std::string drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(StdoutSink, HandsTheLineOverWhole) {
  Pipe out, err;
  ASSERT_TRUE(out.read_end && err.read_end);
  // Only the descriptors are replaced; the clock and the descriptor directory keep their defaults.
  StdoutSink sink(out.write_end.get(), err.write_end.get());
  sink.write_line("first line\n");
  sink.write_line("second line\n");
  // The two lines arrive back to back, and nothing is written to standard error.
  EXPECT_EQ(out.drain(), "first line\nsecond line\n");
  EXPECT_EQ(err.drain(), "");
}

TEST(StdoutSink, FailedWriteIsReportedOnStandardErrorAndLineIsLost) {
  // The process ignores SIGPIPE once logging is set up; do the same here.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  // The old action is kept so it can be restored at the end of the test.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

  Pipe out, err;
  ASSERT_TRUE(out.read_end && err.read_end);
  // With no reader left, write fails with EPIPE instead of raising SIGPIPE, which is ignored
  // above.
  out.read_end.reset();  // the reader has gone
  StdoutSink sink(out.write_end.get(), err.write_end.get());
  sink.write_line("lost\n");
  sink.write_line("lost too\n");
  // Each lost line gives its own report; repeated failures are not merged into one.
  EXPECT_EQ(err.drain(),
            "failed to write log event to output: Broken pipe (os error 32)\n\n"
            "failed to write log event to output: Broken pipe (os error 32)\n\n");

  // A closed standard error as well: nothing to report to, and no crash.
  err.read_end.reset();
  // Only checks that the call returns; report does not look at the result of its write.
  sink.write_line("lost again\n");
  sigaction(SIGPIPE, &old, nullptr);
}

// A reader that is not reading: the write end blocks as standard output
// does (as a pipe or as journald's stream socket), the read end is drained by
// the test without waiting.
struct StalledOutput {
  enum Kind { ReopenedPipe, PolledPipe, Socket };
  UniqueFd read_end;
  UniqueFd write_end;
  explicit StalledOutput(Kind kind) {
    int fds[2];
    // Unlike Pipe, the write end stays blocking, as real standard output would, so a write_line
    // that waited on it would hang.
    const int made = kind == Socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC);
    if (made != 0) return;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // Only the test's read side is made non-blocking, so drain cannot hang.
    fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    // F_SETPIPE_SZ applies only to pipes; the socket keeps its own buffer size.
    if (kind != Socket) fcntl(write_end.get(), F_SETPIPE_SZ, 4096);  // full sooner
  }
  std::string drain() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Lets tests check that StdoutSink left the descriptor's flags as they were.
  bool write_end_nonblocking() const { return fcntl(write_end.get(), F_GETFL) & O_NONBLOCK; }
};

std::string numbered_line(int i, std::size_t size = 100) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(size - 1, '.');
  return line + "\n";
}

// The same text that report_drops writes, with the singular form for one.
std::string drops(int n) {
  return "dropped " + std::to_string(n) + (n == 1 ? " log event" : " log events") + ": output stalled\n\n";
}

TEST(StdoutSink, StalledReaderDropsLinesAndCountsThem) {
  struct Case {
    const char* name;
    StalledOutput::Kind kind;
    const char* proc_fd_dir;
  };
  // The two pipe cases differ only in proc_fd_dir, which in the second names a directory that does
  // not exist.
  const Case cases[] = {
      {"pipe opened again through /proc", StalledOutput::ReopenedPipe, "/proc/self/fd"},
      {"pipe, no /proc: polled", StalledOutput::PolledPipe, "/nonexistent"},
      {"stream socket", StalledOutput::Socket, "/proc/self/fd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Watchdog watchdog(30);  // a blocking write would hang here
    StalledOutput out(c.kind);
    Pipe err;
    ASSERT_TRUE(out.read_end && err.read_end);
    FakeClock clock;
    StdoutSink sink(out.write_end.get(), err.write_end.get(), clock, c.proc_fd_dir);

    // Far more than the pipe or the socket holds. Once the first line has
    // been dropped, the others do not wait at all.
    constexpr int LINES = 5000;
    // Measured on the real steady clock; the sink's FakeClock never moves here, so after the first
    // drop no further report is due.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < LINES; ++i) sink.write_line(numbered_line(i));
    // Waiting 5 ms for each of 5000 lines would take 25 s; this bound shows that the lines after
    // the first drop are not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The write end is still blocking, so the sink avoided blocking without changing the
    // descriptor's flags.
    EXPECT_FALSE(out.write_end_nonblocking());
    EXPECT_EQ(err.drain(), drops(1));  // the first drop is reported at once

    // Output flows again: the next line goes, then the report of the rest.
    std::string got = out.drain();
    // First finishes any line that went out in part, then sends "flowing" itself, which clears the
    // stall and reports the drops still counted.
    sink.write_line("flowing\n");
    got += out.drain();
    const std::string report = err.drain();

    // Every line arrived whole and in order, or was counted.
    ASSERT_TRUE(got.ends_with("flowing\n"));
    // Strips the 8 bytes of "flowing\n".
    got.resize(got.size() - 8);
    // Only whole 100-byte lines: a line that went out in part must have been completed before
    // "flowing".
    ASSERT_EQ(got.size() % 100, 0u);
    const int arrived = static_cast<int>(got.size() / 100);
    // The arrived lines must be numbers 0 to arrived-1 in order: nothing is drained during the
    // loop, so once the output is full no later line fits before "flowing".
    for (int i = 0; i < arrived; ++i) ASSERT_EQ(got.substr(100 * static_cast<std::size_t>(i), 100), numbered_line(i));
    EXPECT_GT(arrived, 0);
    // Of the 5000 lines, `arrived` went out and one drop was already reported; the rest are
    // reported now, e.g. 40 arrived gives 4959.
    EXPECT_EQ(report, drops(LINES - arrived - 1));
    EXPECT_FALSE(out.write_end_nonblocking());
  }
}

TEST(StdoutSink, DropsAreReportedOncePerIntervalWhileTheStallLasts) {
  StalledOutput out(StalledOutput::ReopenedPipe);
  Pipe err;
  ASSERT_TRUE(out.read_end && err.read_end);
  FakeClock clock;
  StdoutSink sink(out.write_end.get(), err.write_end.get(), clock);
  int sent = 0;
  while (err.drain().empty()) sink.write_line(numbered_line(sent++));  // until the first drop
  // Ten more drops are counted silently, since the fake clock has not moved.
  for (int i = 0; i < 10; ++i) sink.write_line(numbered_line(sent++));
  // One second short of the interval, another drop is still not reported.
  clock.advance(StdoutSink::REPORT_INTERVAL - std::chrono::seconds(1));
  sink.write_line(numbered_line(sent++));
  EXPECT_EQ(err.drain(), "");
  clock.advance(std::chrono::seconds(1));
  sink.write_line(numbered_line(sent++));
  // At the full interval the report counts 12: the ten, the one just short of the interval, and
  // this one.
  EXPECT_EQ(err.drain(), drops(12));
  out.drain();
  sink.write_line("flowing\n");
  EXPECT_EQ(out.drain(), "flowing\n");
  // The last report set the count back to zero, so the line that goes through has nothing to
  // report.
  EXPECT_EQ(err.drain(), "");  // nothing dropped since the last report
}

TEST(StdoutSink, ReportOnTheSameStalledStreamIsKeptUntilItGoes) {
  // Standard error on the same pipe (2>&1): a report that finds no room is
  // not lost; its count goes into the one that gets through.
  StalledOutput out(StalledOutput::ReopenedPipe);
  ASSERT_TRUE(out.read_end);
  FakeClock clock;
  // One descriptor for both output and error, as when standard error is redirected onto standard
  // output.
  StdoutSink sink(out.write_end.get(), out.write_end.get(), clock);
  // Lines of 128 bytes fill the pipe exactly: no report fits after them.
  const int fit = fcntl(out.write_end.get(), F_GETPIPE_SZ) / 128;
  const int lines = fit + 50;
  std::string want;
  for (int i = 0; i < lines; ++i) {
    if (i < fit) want += numbered_line(i, 128);
    sink.write_line(numbered_line(i, 128));
    // Advancing a full interval each time makes every drop try a report; each try finds no room
    // and fails, so the count is kept and keeps growing.
    clock.advance(StdoutSink::REPORT_INTERVAL);  // a report is due at every drop
  }
  // Exactly the lines that fit, with no report among them.
  EXPECT_EQ(out.drain(), want);
  sink.write_line("flowing\n");
  // "flowing" goes first and the single report of all 50 drops follows it on the same stream.
  EXPECT_EQ(out.drain(), "flowing\n" + drops(50));
}

TEST(StdoutSink, LineThatWentOutInPartIsFinishedFirst) {
  StalledOutput out(StalledOutput::ReopenedPipe);
  Pipe err;
  ASSERT_TRUE(out.read_end && err.read_end);
  FakeClock clock;
  StdoutSink sink(out.write_end.get(), err.write_end.get(), clock);
  // 6000 bytes exceed the pipe made by StalledOutput, so only part goes out and the rest is kept
  // as the unfinished line.
  const std::string longer(6000, 'x');  // more than the pipe holds
  sink.write_line(longer + "\n");
  // While the rest of the long line still cannot go, this line is dropped rather than written into
  // the middle of it.
  sink.write_line("dropped: the rest of the long line comes first\n");
  std::string got = out.drain();
  EXPECT_LT(got.size(), longer.size());
  // "next" first completes the long line and then follows it, so the output holds whole lines in
  // order.
  sink.write_line("next\n");
  got += out.drain();
  EXPECT_EQ(got, longer + "\nnext\n");
  // Only the middle line counts as a drop; the long line that went out in part is not one.
  EXPECT_EQ(err.drain(), drops(1));
}

}  // namespace
}  // namespace corvos::log
