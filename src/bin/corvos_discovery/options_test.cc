/*
 * Tests parse_options through a one-line text form of each outcome, so every table row states the
 * whole result in one string. The tables cover defaults, the integer grammar and its limits,
 * missing values, unknown arguments and ordering. A seeded random run over a fixed vocabulary
 * checks that every call gives one of the outcomes.
 */
#include "bin/corvos_discovery/options.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvos {
namespace {

// One line that names the outcome and every field, so a table row states
// the whole result.
std::string describe(const ParseOutcome& outcome) {
  // Usage and error are checked first, so std::get cannot throw, since only Options is left.
  if (std::holds_alternative<ShowUsage>(outcome)) return "usage";
  if (const auto* e = std::get_if<UsageError>(&outcome)) return "error: " + e->message;
  const Options& o = std::get<Options>(outcome);
  // std::to_string of a bool gives "1" or "0", as in "once=1".
  std::string s = "run once=" + std::to_string(o.once);
  s += " interval=" + std::to_string(o.interval.count()) + "s";
  // An absent optional prints "-", so "gpio=-" differs from any number and "model=-" differs from
  // an empty model "[]".
  s += " gpio=" + (o.button_gpio ? std::to_string(*o.button_gpio) : "-");
  s += " model=" + (o.model ? "[" + *o.model + "]" : "-");
  s += " api_port=" + std::to_string(o.api_port);
  return s;
}

std::string join(const std::vector<std::string>& args) {
  std::string s;
  // Brackets make empty and space-padded arguments visible in the trace: {"", " 5"} prints "[] [
  // 5] ".
  for (const auto& a : args) s += "[" + a + "] ";
  return s;
}

struct Case {
  std::vector<std::string> args;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(describe(parse_options(c.args)), c.want);
  }
}

// The outcome of an empty argument list, so these are the values a default Options carries.
constexpr const char* DEFAULTS = "run once=0 interval=60s gpio=- model=- api_port=8080";

TEST(ParseOptions, DefaultsAndEachOption) {
  // "--once" given twice is the same as once, and an empty model is kept as "[]" rather than
  // treated as absent.
  check({
      {{}, DEFAULTS},
      {{"--once"}, "run once=1 interval=60s gpio=- model=- api_port=8080"},
      {{"--once", "--once"}, "run once=1 interval=60s gpio=- model=- api_port=8080"},
      {{"--interval-seconds", "0"}, "run once=0 interval=0s gpio=- model=- api_port=8080"},
      {{"--button-gpio", "17"}, "run once=0 interval=60s gpio=17 model=- api_port=8080"},
      {{"--model", "Antminer S19j Pro"},
       "run once=0 interval=60s gpio=- model=[Antminer S19j Pro] api_port=8080"},
      {{"--model", ""}, "run once=0 interval=60s gpio=- model=[] api_port=8080"},
      {{"--api-port", "4028"}, "run once=0 interval=60s gpio=- model=- api_port=4028"},
      {{"--once", "--interval-seconds", "5", "--button-gpio", "3", "--model", "x", "--api-port",
        "1"},
       "run once=1 interval=5s gpio=3 model=[x] api_port=1"},
  });
}

TEST(ParseOptions, IntegerRules) {
  // 18446744073709551615 is the largest 64-bit value and is accepted, while one more overflows to
  // the integer error. Leading zeros and one "+" pass, but "-0", spaces, "0x10", "1_000" and
  // non-ASCII digits fail. GPIO keeps only the low 32 bits, so 4294967297 becomes 1. The API port
  // is range-checked after parsing, so "+0" and 2^32 + 8080 fail the range rule, not the integer
  // rule.
  check({
      {{"--interval-seconds", "+30"}, "run once=0 interval=30s gpio=- model=- api_port=8080"},
      {{"--interval-seconds", "0007"}, "run once=0 interval=7s gpio=- model=- api_port=8080"},
      {{"--interval-seconds", "18446744073709551615"},
       "run once=0 interval=18446744073709551615s gpio=- model=- api_port=8080"},
      {{"--interval-seconds", "18446744073709551616"},
       "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "99999999999999999999999"},
       "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "-5"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "-0"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "1.5"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", " 5"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "5 "}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", ""}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "+"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "++5"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "0x10"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "1_000"}, "error: --interval-seconds must be an integer"},
      {{"--interval-seconds", "\xef\xbc\x95"},  // FULLWIDTH DIGIT FIVE
       "error: --interval-seconds must be an integer"},
      {{"--button-gpio", "4294967295"}, "run once=0 interval=60s gpio=4294967295 model=- api_port=8080"},
      {{"--button-gpio", "4294967296"}, "run once=0 interval=60s gpio=0 model=- api_port=8080"},
      {{"--button-gpio", "4294967297"}, "run once=0 interval=60s gpio=1 model=- api_port=8080"},
      {{"--button-gpio", "18446744073709551615"},
       "run once=0 interval=60s gpio=4294967295 model=- api_port=8080"},
      {{"--button-gpio", "-1"}, "error: --button-gpio must be an integer"},
      {{"--api-port", "1"}, "run once=0 interval=60s gpio=- model=- api_port=1"},
      {{"--api-port", "65535"}, "run once=0 interval=60s gpio=- model=- api_port=65535"},
      {{"--api-port", "08080"}, "run once=0 interval=60s gpio=- model=- api_port=8080"},
      {{"--api-port", "+0"}, "error: --api-port must be in 1..65535"},
      {{"--api-port", "0"}, "error: --api-port must be in 1..65535"},
      {{"--api-port", "65536"}, "error: --api-port must be in 1..65535"},
      {{"--api-port", "4294975376"}, "error: --api-port must be in 1..65535"},  // 2^32 + 8080
      {{"--api-port", "18446744073709551615"}, "error: --api-port must be in 1..65535"},
      {{"--api-port", "http"}, "error: --api-port must be an integer"},
  });
}

TEST(ParseOptions, MissingValues) {
  // An option that ends the list fails this way whatever came before it, as the last row shows.
  check({
      {{"--interval-seconds"}, "error: --interval-seconds requires a value"},
      {{"--button-gpio"}, "error: --button-gpio requires a value"},
      {{"--model"}, "error: --model requires a value"},
      {{"--api-port"}, "error: --api-port requires a value"},
      {{"--once", "--api-port"}, "error: --api-port requires a value"},
  });
}

TEST(ParseOptions, UnknownArguments) {
  // Only exact names match, so forms with "=", other letter case, a leading space, a lone value
  // and "-ho" are all unknown arguments.
  check({
      {{"--interval-seconds=30"}, "error: unknown argument: --interval-seconds=30"},
      {{"--once=1"}, "error: unknown argument: --once=1"},
      {{"-help"}, "error: unknown argument: -help"},
      {{"--HELP"}, "error: unknown argument: --HELP"},
      {{"-H"}, "error: unknown argument: -H"},
      {{""}, "error: unknown argument: "},
      {{"--"}, "error: unknown argument: --"},
      {{"30"}, "error: unknown argument: 30"},
      {{" --once"}, "error: unknown argument:  --once"},
      {{"--once", "-ho"}, "error: unknown argument: -ho"},
      {{"\xef\xbf\xbd"}, "error: unknown argument: \xef\xbf\xbd"},
  });
}

TEST(ParseOptions, OrderRules) {
  // Parsing goes left to right and stops at the first help or error, so help wins only if nothing
  // before it failed. An option's value is consumed even when it looks like an option, so "--model
  // --help" runs with the model "--help". For GPIO the last occurrence wins after masking, so
  // 4294967298 gives 2.
  check({
      // Values are taken whatever they look like.
      {{"--model", "--once"}, "run once=0 interval=60s gpio=- model=[--once] api_port=8080"},
      {{"--model", "--help"}, "run once=0 interval=60s gpio=- model=[--help] api_port=8080"},
      {{"--model", "-h", "--once"}, "run once=1 interval=60s gpio=- model=[-h] api_port=8080"},
      {{"--model", "--api-port", "--api-port", "9"},
       "run once=0 interval=60s gpio=- model=[--api-port] api_port=9"},
      {{"--interval-seconds", "--once"}, "error: --interval-seconds must be an integer"},
      // Help stops parsing; so does the first error.
      {{"--help", "--bogus"}, "usage"},
      {{"-h", "--api-port", "0"}, "usage"},
      {{"--once", "--help"}, "usage"},
      {{"--bogus", "--help"}, "error: unknown argument: --bogus"},
      {{"--api-port", "0", "--help"}, "error: --api-port must be in 1..65535"},
      {{"--api-port", "x", "--bogus"}, "error: --api-port must be an integer"},
      {{"--interval-seconds", "5", "--help"}, "usage"},
      // The last occurrence wins.
      {{"--model", "a", "--model", "b"}, "run once=0 interval=60s gpio=- model=[b] api_port=8080"},
      {{"--api-port", "1", "--api-port", "2"},
       "run once=0 interval=60s gpio=- model=- api_port=2"},
      {{"--interval-seconds", "0", "--interval-seconds", "9"},
       "run once=0 interval=9s gpio=- model=- api_port=8080"},
      {{"--button-gpio", "1", "--button-gpio", "4294967298"},
       "run once=0 interval=60s gpio=2 model=- api_port=8080"},
  });
}

// Any mix of option names and odd values gives one of the three outcomes:
// no crash, no exception (the sanitizer build watches the memory).
TEST(ParseOptions, ArbitraryArgumentListsAlwaysGiveAnOutcome) {
  // Mixes every option name with values that reach each rule: empty, a lone "+", zero, out of port
  // range, 64-bit overflow, negative, non-digit and a non-ASCII argument.
  const std::vector<std::string> vocabulary = {
      "--once", "--help", "-h", "--interval-seconds", "--button-gpio", "--model", "--api-port",
      "", "+", "0", "65536", "18446744073709551616", "-1", "x", "\xef\xbf\xbd"};
  // A fixed seed makes every run draw the same 5000 lists.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  // Lists of 0 to 6 arguments, so the empty list, options without values and stray words all
  // occur.
  std::uniform_int_distribution<int> length(0, 6);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args;
    for (int i = length(rng); i > 0; --i) args.push_back(vocabulary[pick(rng)]);
    const ParseOutcome outcome = parse_options(args);
    if (const auto* o = std::get_if<Options>(&outcome)) {
      // Any Options returned must carry a port of at least 1, since 0 is rejected by the range
      // check and the default is 8080.
      EXPECT_GE(o->api_port, 1) << join(args);
    }
  }
}

}  // namespace
}  // namespace corvos
