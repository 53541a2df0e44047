#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "capturing_sink.h"
#include "fake_clock.h"

namespace corvos::log {
namespace {

using testing::CapturingSink;
using testing::FakeClock;

// 2025-03-01T08:15:30.123456Z
Clock::WallTime golden_time() {
  return Clock::WallTime{} + std::chrono::seconds(1740816930) + std::chrono::microseconds(123456);
}

LogFilter everything() { return LogFilter::from_env_value("trace"); }

// Emits every catalogue event once, with field values that show each kind:
// numbers, texts with spaces and punctuation, the quoted target.
void emit_catalogue(Logger& log) {
  log.emit(events::ServiceExitedWithError{"Address already in use (os error 98)"});
  log.emit(events::ListeningForRequests{14235});
  log.emit(events::WatchingButton{4294967295u, "/sys/class/gpio/gpio4294967295/value"});
  log.emit(events::PeriodicBurstFailed{"Network is unreachable (os error 101)"});
  log.emit(events::ButtonTriggeredBurst{0});
  log.emit(events::ButtonBurstFailed{"Permission denied (os error 13)"});
  log.emit(events::BurstSent{"Antminer S19j Pro", "192.0.2.10", "02:00:5e:10:00:01"});
  log.emit(events::PacketSendFailed{"mdns", "Network is unreachable (os error 101)"});
  log.emit(events::IpmacReplyFailed{"192.0.2.7:51000", "No buffer space available (os error 105)"});
  log.emit(events::BitmainReplyFailed{"192.0.2.7:51000", "Message too long (os error 90)"});
  log.emit(events::AnsweredRequest{"192.0.2.7:51000", 18446744073709551615u, "unknown", ""});
  log.emit(events::ReceiveFailed{"Connection refused (os error 111)"});
  log.emit(events::ButtonReadFailed{17, "/sys/class/gpio/gpio17/value",
                                    "No such file or directory (os error 2)"});
  log.emit(events::RequestDropped{"198.51.100.4:14235", "192.0.2.10"});
  log.emit(events::DatagramIgnored{"192.0.2.7:14235", "report line"});
}

TEST(Logger, GoldenLinesWithoutColour) {
  FakeClock clock;
  clock.set_wall(golden_time());
  CapturingSink sink;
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
  };
  EXPECT_EQ(sink.lines, want);
}

TEST(Logger, GoldenLinesWithColour) {
  FakeClock clock;
  clock.set_wall(golden_time());
  CapturingSink sink;
  Logger log(everything(), true, clock, sink);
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
  Instant now() const override { return {}; }
  WallTime wall_now() const override {
    ++wall_reads;
    return {};
  }
  void sleep_for(std::chrono::nanoseconds) override {}
  mutable int wall_reads = 0;
};

TEST(Logger, SuppressedEventsCostNoFormatting) {
  CountingClock clock;
  CapturingSink sink;
  Logger log(LogFilter::from_env_value("warn"), false, clock, sink);
  log.emit(events::BurstSent{"m", "i", "a"});
  log.emit(events::RequestDropped{"p", "d"});
  EXPECT_EQ(clock.wall_reads, 0);
  EXPECT_TRUE(sink.lines.empty());
  log.emit(events::ReceiveFailed{"e"});
  EXPECT_EQ(clock.wall_reads, 1);
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(Logger, ProcessLoggerBeforeInitLetsNothingThrough) {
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
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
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
  StdoutSink sink(out.write_end.get(), err.write_end.get());
  sink.write_line("first line\n");
  sink.write_line("second line\n");
  EXPECT_EQ(out.drain(), "first line\nsecond line\n");
  EXPECT_EQ(err.drain(), "");
}

TEST(StdoutSink, FailedWriteIsReportedOnStandardErrorAndLineIsLost) {
  // The process ignores SIGPIPE once logging is set up; do the same here.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

  Pipe out, err;
  ASSERT_TRUE(out.read_end && err.read_end);
  out.read_end.reset();  // the reader has gone
  StdoutSink sink(out.write_end.get(), err.write_end.get());
  sink.write_line("lost\n");
  sink.write_line("lost too\n");
  EXPECT_EQ(err.drain(),
            "failed to write log event to output: Broken pipe (os error 32)\n\n"
            "failed to write log event to output: Broken pipe (os error 32)\n\n");

  // A closed standard error as well: nothing to report to, and no crash.
  err.read_end.reset();
  sink.write_line("lost again\n");
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace corvos::log
