#include "bin/corvos_discovery/options.h"

#include <charconv>
#include <optional>

namespace corvos {
namespace {

// The arguments still to be read, front first.
class ArgCursor {
 public:
  explicit ArgCursor(std::span<const std::string> args) : rest_(args) {}

  bool done() const { return rest_.empty(); }
  const std::string& next() {
    const std::string& arg = rest_.front();
    rest_ = rest_.subspan(1);
    return arg;
  }

  // The option's value is the next argument, whatever it holds: "-x", an
  // option name and the empty text are all values here.
  std::optional<std::string> take_value(std::string_view option, std::string* error) {
    if (done()) {
      *error = std::string(option) + " requires a value";
      return std::nullopt;
    }
    return next();
  }

 private:
  std::span<const std::string> rest_;
};

// An optional "+" and one or more decimal digits, within 64 bits; nothing
// else (no sign, space, base prefix or separator).
std::optional<std::uint64_t> read_integer(std::string_view text, std::string_view option,
                                          std::string* error) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (const char c : digits) ok = ok && c >= '0' && c <= '9';
  std::uint64_t value = 0;
  if (ok) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc{} && end == digits.data() + digits.size();
  }
  if (!ok) {
    *error = std::string(option) + " must be an integer";
    return std::nullopt;
  }
  return value;
}

}  // namespace

ParseOutcome parse_options(std::span<const std::string> args) {
  Options options;
  ArgCursor cursor(args);
  std::string error;
  while (!cursor.done()) {
    const std::string& arg = cursor.next();
    if (arg == "--once") {
      options.once = true;
    } else if (arg == "--help" || arg == "-h") {
      return ShowUsage{};
    } else if (arg == "--interval-seconds") {
      const auto value = cursor.take_value(arg, &error);
      if (!value) return UsageError{error};
      const auto n = read_integer(*value, arg, &error);
      if (!n) return UsageError{error};
      options.interval = Seconds{*n};
    } else if (arg == "--button-gpio") {
      const auto value = cursor.take_value(arg, &error);
      if (!value) return UsageError{error};
      const auto n = read_integer(*value, arg, &error);
      if (!n) return UsageError{error};
      // Only the low 32 bits select the GPIO: 4294967296 is GPIO 0.
      options.button_gpio = static_cast<std::uint32_t>(*n & 0xFFFF'FFFFu);
    } else if (arg == "--model") {
      auto value = cursor.take_value(arg, &error);
      if (!value) return UsageError{error};
      options.model = std::move(*value);
    } else if (arg == "--api-port") {
      const auto value = cursor.take_value(arg, &error);
      if (!value) return UsageError{error};
      const auto n = read_integer(*value, arg, &error);
      if (!n) return UsageError{error};
      if (*n == 0 || *n > 65535) return UsageError{"--api-port must be in 1..65535"};
      options.api_port = static_cast<std::uint16_t>(*n);
    } else {
      return UsageError{"unknown argument: " + arg};
    }
  }
  return options;
}

}  // namespace corvos
