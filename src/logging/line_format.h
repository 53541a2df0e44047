// The text of one log line, with or without colour codes:
//
//   2025-03-01T08:15:30.123456Z  INFO corvos_discovery: listening for Bitmain IP Reporter discovery requests port=14235
//
// Pure functions; the logger hands them the wall-clock reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "logging/events.h"

namespace corvos::log {

// The whole line, newline included.
std::string format_line(Level level, std::string_view message, std::span<const Field> fields,
                        Clock::WallTime when, bool colour);

// Appends the UTC time stamp of `unix_seconds` plus `micros` (0..999999):
// "2025-03-01T08:15:30.123456Z". Years above 9999 are written "+" and all
// their digits, years before 0 with their minus sign, zero-padded to five
// characters.
void append_utc_timestamp(std::string& out, std::int64_t unix_seconds, std::uint32_t micros);

}  // namespace corvos::log
