// The logging facility: a filter built once from CORVOS_DISCOVERY_LOG, a line
// formatter (with or without colour, as NO_COLOR says) and a sink that takes
// each finished line in one write.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "logging/events.h"

namespace corvos::log {

// Where finished lines go. Each call carries one whole line, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line to standard output in one write(2); a failed write is
// reported on standard error and the line is lost.
class StdoutSink final : public LogSink {
 public:
  void write_line(std::string_view line) override;
};

// The parsed value of the log-filter variable.
class LogFilter {
 public:
  // Builds the filter from the variable's raw value: absent or not UTF-8
  // gives the default "info"; empty or only commas enables nothing; any
  // directive that does not parse discards the whole value (default "info").
  static LogFilter from_env_value(std::optional<std::string_view> raw);
  // Whether an event of `level` from `target` passes.
  bool enabled(std::string_view target, Level level) const;
  // ... implementation-defined members
};

class Logger {
 public:
  // `clock` gives the time stamps; `sink` takes the lines. Both must outlive
  // the logger. The filter's verdict per catalogue entry is computed here.
  Logger(const LogFilter& filter, bool colour, const Clock& clock, LogSink& sink);

  bool enabled(EventId id) const;

  // One overload per catalogue event; a suppressed event costs no formatting.
  void emit(const events::ServiceExitedWithError& e);
  // ... and so on for every event in events.h
};

// The target every event of this program carries.
inline constexpr std::string_view LOG_TARGET = "corvos_discovery";
// The name of the log-filter environment variable.
inline constexpr const char* LOG_FILTER_VAR = "CORVOS_DISCOVERY_LOG";

// Reads CORVOS_DISCOVERY_LOG and NO_COLOR, ignores SIGPIPE and installs the
// process-wide logger (writing to standard output, on the system clock).
// Call once, first thing in main().
void init_logging();
// The process-wide logger installed by init_logging().
Logger& logger();

}  // namespace corvos::log
