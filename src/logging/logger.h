// The logging facility: a filter built once from CORVOS_DISCOVERY_LOG, a line
// formatter (with or without colour, as NO_COLOR says) and a sink that takes
// each finished line in one write.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "logging/events.h"
#include "logging/output_channel.h"

namespace corvos::log {

// Where finished lines go. Each call carries one whole line, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line to standard output in one write(2) (a send(2) on a
// socket) and never waits long for its reader (see output_channel.cc for how,
// without touching the descriptor's flags):
//  - a line that finds no room within WAIT_LIMIT is dropped and counted;
//    after a drop, lines do not wait at all until one goes through again;
//  - the drops are reported on standard error ("dropped N log events:
//    output stalled", then an empty line) when a line goes through again,
//    and while the stall lasts at most once per REPORT_INTERVAL, the first
//    at once;
//  - a line that went out in part is finished before any other, so lines
//    never run into each other;
//  - a failed write is reported on standard error ("failed to write log
//    event to output: " and the error's text, then an empty line) and the
//    line is lost.
// Never fails.
class StdoutSink final : public LogSink {
 public:
  static constexpr std::chrono::milliseconds WAIT_LIMIT{5};
  static constexpr std::chrono::seconds REPORT_INTERVAL{60};

  // The descriptors default to standard output and standard error; tests
  // hand in pipes, a fake clock (for REPORT_INTERVAL) and another place
  // than "/proc/self/fd" to open descriptors afresh.
  explicit StdoutSink(int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO,
                      const Clock& clock = system_clock(), const std::string& proc_fd_dir = "/proc/self/fd");
  void write_line(std::string_view line) override;

 private:
  void report(std::string_view text);
  void report_drops(Clock::Instant now);

  OutputChannel out_;
  OutputChannel err_;
  const Clock& clock_;
  bool stalled_ = false;
  std::string unfinished_;     // the rest of a line that went out in part
  std::uint64_t dropped_ = 0;  // lines dropped and not yet reported
  Clock::Instant last_report_;
};

// The parsed value of the log-filter variable: a list of directives, each a
// bare level ("warn", "3"), a target with a level ("corvos_discovery=warn")
// or a bare target ("corvos_discovery", every level of that target).
class LogFilter {
 public:
  // A filter without directives: it enables nothing.
  LogFilter() = default;

  // Builds the filter from the variable's raw value: absent or not UTF-8
  // gives the default "info"; empty or only commas enables nothing; any
  // directive that does not parse discards the whole value (default "info").
  static LogFilter from_env_value(std::optional<std::string_view> raw);
  // Whether an event of `level` from `target` passes. Of the directives
  // whose target matches (a bare level matches every target), the one with
  // the longest target decides; among equals the last one written.
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::optional<std::string> target;  // absent: every target
    std::uint8_t max_level;             // 0 (off) .. 5 (trace)
  };
  static std::optional<Directive> parse_directive(std::string_view text);

  std::vector<Directive> directives_;
};

// Colour codes are on unless NO_COLOR holds a non-empty, valid UTF-8 text.
bool colour_from_no_color(std::optional<std::string_view> raw);

template <class E>
concept CatalogueEvent = requires(const E& e) {
  { E::id } -> std::convertible_to<EventId>;
  { E::level } -> std::convertible_to<Level>;
  { E::message } -> std::convertible_to<std::string_view>;
  { std::span<const Field>(e.fields()) };
};

class Logger {
 public:
  // `clock` gives the time stamps; `sink` takes the lines. Both must outlive
  // the logger. The filter's verdict per catalogue entry is computed here.
  Logger(const LogFilter& filter, bool colour, const Clock& clock, LogSink& sink);

  bool enabled(EventId id) const { return enabled_[static_cast<std::size_t>(id)]; }

  // Emits one catalogue event: log.emit(events::BurstSent{model, ip, mac}).
  // A suppressed event costs no formatting and no clock reading. Never fails.
  template <CatalogueEvent E>
  void emit(const E& e) {
    if (!enabled(E::id)) return;
    const auto fields = e.fields();
    write(E::level, E::message, fields);
  }

 private:
  void write(Level level, std::string_view message, std::span<const Field> fields);

  std::array<bool, EVENT_COUNT> enabled_{};
  bool colour_;
  const Clock& clock_;
  LogSink& sink_;
};

// The target every event of this program carries.
inline constexpr std::string_view LOG_TARGET = "corvos_discovery";
// The name of the log-filter environment variable.
inline constexpr const char* LOG_FILTER_VAR = "CORVOS_DISCOVERY_LOG";

// Reads CORVOS_DISCOVERY_LOG and NO_COLOR, ignores SIGPIPE and installs the
// process-wide logger (writing to standard output, on the system clock).
// Call once, first thing in main(). A second call writes "Unable to install
// global subscriber: ..." on standard error and aborts.
void init_logging();
// The process-wide logger installed by init_logging(). Before that, a logger
// that lets nothing through.
Logger& logger();

}  // namespace corvos::log
