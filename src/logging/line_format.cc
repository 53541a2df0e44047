/*
 * Turns one event into the text of a log line: a UTC time stamp with microseconds, a
 * five-character level, the program's target, the message and each field as name=value, then a
 * newline. format_line splits the wall-clock reading into whole seconds and a fraction and passes
 * both to append_utc_timestamp, which gets the date from civil_from_days and writes every part
 * zero-padded. With colour on, the same pieces are wrapped in escape codes, and each is closed by
 * RESET so no style runs into the next piece.
 */
#include "logging/line_format.h"

#include <charconv>
#include <chrono>

#include "logging/logger.h"

namespace corvos::log {
namespace {

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

// The text is always five characters wide, so WARN and INFO carry a leading space and messages
// line up under each other.
struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Error: return {"ERROR", "\x1b[31m"};
    case Level::Warn: return {" WARN", "\x1b[33m"};
    case Level::Info: return {" INFO", "\x1b[32m"};
    case Level::Debug: return {"DEBUG", "\x1b[34m"};
    case Level::Trace: return {"TRACE", "\x1b[35m"};
  }
  // Reached only for a value outside the listed levels, which then prints as TRACE.
  return {"TRACE", "\x1b[35m"};
}

void append_number(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars always has
  // room.
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// `value` in decimal, at least `width` digits.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const auto len = static_cast<std::size_t>(res.ptr - buf);
  if (len < width) out.append(width - len, '0');
  out.append(buf, len);
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar (Howard
// Hinnant's civil_from_days), valid over the whole range of the argument
// that the callers can produce from 64-bit seconds.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Subtracting 146096 first makes the division round down for a negative z, so doe below stays in
  // [0, 146096] on both sides of zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);             // [0, 146096]
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const std::uint64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Years here start in March: mp 0 is March, and mp 10 and 11 are January and February, which
  // belong to the following year, hence the +1 for month <= 2 below.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_year(std::string& out, std::int64_t year) {
  // Worked: 12345 gives +12345, 5 gives 0005, -1 gives -0001.
  if (year > 9999) {
    out += '+';
    append_number(out, static_cast<std::uint64_t>(year));
  } else if (year >= 0) {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
  } else {
    out += '-';
    // The magnitude of a negative year, without overflow at the minimum.
    append_padded(out, 0 - static_cast<std::uint64_t>(year), 4);
  }
}

void append_field_value(std::string& out, const Field& field) {
  switch (field.kind) {
    case FieldKind::Number:
      append_number(out, field.number);
      return;
    case FieldKind::Text:
      out += field.text;
      return;
    case FieldKind::QuotedText:
      out += '"';
      out += field.text;
      out += '"';
      return;
  }
}

}  // namespace

void append_utc_timestamp(std::string& out, std::int64_t unix_seconds, std::uint32_t micros) {
  constexpr std::int64_t DAY = 86400;
  std::int64_t days = unix_seconds / DAY;
  std::int64_t second_of_day = unix_seconds % DAY;
  // Division truncates toward zero, so a negative input leaves a negative remainder; this moves it
  // into [0, 86399] and borrows a day. E.g. -1 gives days 0 and remainder -1, then days -1 and
  // 86399, printed 23:59:59.
  if (second_of_day < 0) {
    second_of_day += DAY;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto sod = static_cast<std::uint64_t>(second_of_day);
  append_year(out, date.year);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += 'T';
  append_padded(out, sod / 3600, 2);
  out += ':';
  append_padded(out, sod / 60 % 60, 2);
  out += ':';
  append_padded(out, sod % 60, 2);
  out += '.';
  append_padded(out, micros, 6);
  out += 'Z';
}

std::string format_line(Level level, std::string_view message, std::span<const Field> fields,
                        Clock::WallTime when, bool colour) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so the fraction is never negative: 1500 ns before zero
  // gives secs -1 and 999998500 ns left over, truncated to 999998 microseconds.
  const auto secs = floor<seconds>(when);
  const auto micros = duration_cast<microseconds>(when - secs).count();  // [0, 999999]

  std::string line;
  line.reserve(192);
  const LevelStyle style = style_of(level);
  if (colour) {
    line += DIM;
    append_utc_timestamp(line, secs.time_since_epoch().count(),
                         static_cast<std::uint32_t>(micros));
    line += RESET;
    line += ' ';
    line += style.colour;
    line += style.text;
    line += RESET;
    line += ' ';
    line += DIM;
    line += LOG_TARGET;
    line += RESET;
    line += DIM;
    line += ':';
    line += RESET;
    line += ' ';
  } else {
    append_utc_timestamp(line, secs.time_since_epoch().count(),
                         static_cast<std::uint32_t>(micros));
    line += ' ';
    line += style.text;
    line += ' ';
    line += LOG_TARGET;
    line += ": ";
  }
  line += message;
  for (const Field& field : fields) {
    line += ' ';
    if (colour) {
      line += ITALIC;
      line += field.name;
      line += RESET;
      line += DIM;
      line += '=';
      line += RESET;
    } else {
      line += field.name;
      line += '=';
    }
    append_field_value(line, field);
  }
  line += '\n';
  return line;
}

}  // namespace corvos::log
