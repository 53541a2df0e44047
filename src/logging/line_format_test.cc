/*
 * Checks append_utc_timestamp across the year forms and around zero, and format_line's microsecond
 * truncation and per-level texts with and without colour codes. Expected strings are written out
 * in full, so any change to padding, separators or escape order fails a case.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvos::log {
namespace {

// Collects the appended text into a fresh string so cases can compare it whole.
std::string timestamp(std::int64_t unix_seconds, std::uint32_t micros = 0) {
  std::string out;
  append_utc_timestamp(out, unix_seconds, micros);
  return out;
}

TEST(UtcTimestamp, CalendarAndYearForms) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t micros;
    std::string_view want;
  };
  // The cases cover zero, a leap day, one second before zero, the last four-digit and first
  // five-digit years, year 0 and negative years, checking padding and sign at each boundary.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000000Z"},
      {1740816930, 123456, "2025-03-01T08:15:30.123456Z"},
      {951825600, 999999, "2000-02-29T12:00:00.999999Z"},
      {-1, 500000, "1969-12-31T23:59:59.500000Z"},
      {253402300799, 0, "9999-12-31T23:59:59.000000Z"},
      {253402300800, 0, "+10000-01-01T00:00:00.000000Z"},
      {3833744169600, 42, "+123456-07-08T00:00:00.000042Z"},
      {-62135596800, 0, "0001-01-01T00:00:00.000000Z"},
      {-62167219200, 0, "0000-01-01T00:00:00.000000Z"},
      {-62167219201, 0, "-0001-12-31T23:59:59.000000Z"},
      {-62198755200, 0, "-0001-01-01T00:00:00.000000Z"},
      {-451723478400, 0, "-12345-06-15T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(timestamp(c.seconds, c.micros), c.want);
  }
}

// The extremes of 64-bit seconds still give a date rather than a crash.
TEST(UtcTimestamp, ExtremeSecondsDoNotOverflow) {
  // Only the sign character is checked at INT64_MAX and INT64_MIN; the rest of the text is not
  // pinned.
  EXPECT_EQ(timestamp(INT64_MAX).front(), '+');
  EXPECT_EQ(timestamp(INT64_MIN).front(), '-');
}

TEST(FormatLine, MicrosecondsAreTruncatedNanoseconds) {
  using namespace std::chrono;
  // 123456789 ns gives 123456 microseconds: the part below a microsecond is cut off, not rounded.
  const auto when = Clock::WallTime{} + seconds(1740816930) + nanoseconds(123456789);
  EXPECT_EQ(format_line(Level::Info, "m", {}, when, false),
            "2025-03-01T08:15:30.123456Z  INFO corvos_discovery: m\n");
  // Before the epoch the fraction still counts forward within its second.
  const auto before = Clock::WallTime{} - nanoseconds(1500);
  EXPECT_EQ(format_line(Level::Info, "m", {}, before, false),
            "1969-12-31T23:59:59.999998Z  INFO corvos_discovery: m\n");
}

TEST(FormatLine, LevelTextsAndColours) {
  const auto when = Clock::WallTime{} + std::chrono::seconds(1740816930);
  struct Case {
    Level level;
    std::string_view plain;
    std::string_view coloured;
  };
  const Case cases[] = {
      {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},
      {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(format_line(c.level, "m", {}, when, false),
              "2025-03-01T08:15:30.000000Z " + std::string(c.plain) + " corvos_discovery: m\n");
    // The coloured line is the plain one with DIM, the level's colour and RESET wrapped around the
    // stamp, level, target and colon.
    EXPECT_EQ(format_line(c.level, "m", {}, when, true),
              "\x1b[2m2025-03-01T08:15:30.000000Z\x1b[0m " + std::string(c.coloured) +
                  " \x1b[2mcorvos_discovery\x1b[0m\x1b[2m:\x1b[0m m\n");
  }
}

}  // namespace
}  // namespace corvos::log
