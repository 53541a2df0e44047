// The command line: one of three outcomes, run with Options, show the usage
// text, or an error with one line of message.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "discovery/options.h"

namespace corvos {

struct ShowUsage {};
struct UsageError {
  std::string message;  // without the "corvos-discovery: " prefix
};
using ParseOutcome = std::variant<Options, ShowUsage, UsageError>;

// The usage text, newline included.
inline constexpr std::string_view USAGE_TEXT =
    "Usage: corvos-discovery [--once] [--interval-seconds N] [--button-gpio N] [--model NAME] "
    "[--api-port N]\n";

// Parses the arguments after the program name. Arguments should already be
// UTF-8 (see to_utf8_lossy). No side effects.
ParseOutcome parse_options(std::span<const std::string> args);

}  // namespace corvos
