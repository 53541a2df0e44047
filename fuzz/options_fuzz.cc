// The command line. Input: the arguments separated by NUL bytes (which no
// argument can hold), each made UTF-8 the way main() does it. The parser's
// outcome is compared with a reference written from the rules of the
// command line: the options, their values, the integer form, the errors.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "bin/corvos_discovery/options.h"
#include "fuzz_support.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

// An optional "+", then one or more decimal digits, worth at most 2^64 - 1.
std::optional<std::uint64_t> reference_integer(std::string_view text) {
  // Only one leading "+" is allowed; a "-", a space or a lone "+" fails. The value is kept in 128
  // bits so that one step cannot wrap before the check: "18446744073709551616" fails, while "+0"
  // gives 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// Arguments are read left to right, and a later option overwrites an earlier one. The first help
// flag or error ends the walk, so "--x -h" is an error while "-h --x" shows usage. A value is
// taken verbatim, so "--model --once" sets the model to "--once".
ParseOutcome reference(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--once") {
      o.once = true;
      continue;
    }
    if (a == "--help" || a == "-h") return ShowUsage{};
    if (a != "--interval-seconds" && a != "--button-gpio" && a != "--model" && a != "--api-port") {
      return UsageError{"unknown argument: " + a};
    }
    if (i + 1 == args.size()) return UsageError{a + " requires a value"};
    const std::string& value = args[++i];
    if (a == "--model") {
      o.model = value;
      continue;
    }
    const std::optional<std::uint64_t> n = reference_integer(value);
    if (!n) return UsageError{a + " must be an integer"};
    if (a == "--interval-seconds") {
      o.interval = Seconds{*n};
    } else if (a == "--button-gpio") {
      // The GPIO number wraps modulo 2^32, so 4294967297 becomes 1.
      o.button_gpio = static_cast<std::uint32_t>(*n % (std::uint64_t{1} << 32));
    } else {
      if (*n < 1 || *n > 65535) return UsageError{"--api-port must be in 1..65535"};
      o.api_port = static_cast<std::uint16_t>(*n);
    }
  }
  return o;
}

// Flattens either outcome to one string, so a single equality compares them and a mismatch prints
// in readable form.
std::string describe(const ParseOutcome& outcome) {
  if (std::holds_alternative<ShowUsage>(outcome)) return "usage";
  if (const auto* e = std::get_if<UsageError>(&outcome)) return "error: " + e->message;
  const Options& o = std::get<Options>(outcome);
  std::string s = "run once=" + std::to_string(o.once) +
                  " interval=" + std::to_string(o.interval.count()) +
                  " gpio=" + (o.button_gpio ? std::to_string(*o.button_gpio) : "-") +
                  " model=" + (o.model ? "[" + *o.model + "]" : "-") +
                  " api_port=" + std::to_string(o.api_port);
  return s;
}

}  // namespace

// Empty input gives no arguments. Otherwise k NULs give k + 1 arguments, empty ones included, so
// "a\0" gives "a" and "".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view in = as_text(data, size);
    for (;;) {
      const std::size_t nul = in.find('\0');
      args.push_back(to_utf8_lossy(in.substr(0, nul)));
      if (nul == std::string_view::npos) break;
      in.remove_prefix(nul + 1);
    }
  }
  const ParseOutcome got = parse_options(args);
  const std::string got_text = describe(got);
  FUZZ_CHECK(got_text == describe(reference(args)), got_text);
  // The reference leaves the port at the Options default when --api-port is absent, so this also
  // requires that default to be at least 1.
  if (const auto* o = std::get_if<Options>(&got)) FUZZ_CHECK(o->api_port >= 1, got_text);
  return 0;
}
