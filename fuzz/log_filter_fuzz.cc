// The log-filter variable. Whatever its value, the filter it builds must
// let a level through only with every more severe one, must fall back to
// the default ("info") when the value is not UTF-8 or any directive does not
// parse, must enable nothing when the value holds no directive, and must not
// care about empty pieces or a repeat of the whole value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "logging/logger.h"

using namespace corvos;
using namespace corvos::fuzz;
using corvos::log::Level;
using corvos::log::LogFilter;

namespace {

constexpr std::string_view TARGETS[] = {"corvos_discovery", "corvos", "corvos_discovery::burst",
                                        "other", ""};
constexpr Level LEVELS[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};

std::vector<bool> verdicts(const LogFilter& f) {
  std::vector<bool> out;
  for (std::string_view t : TARGETS)
    for (Level l : LEVELS) out.push_back(f.enabled(t, l));
  return out;
}

std::vector<bool> verdicts(std::string_view value) {
  return verdicts(LogFilter::from_env_value(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(as_text(data, size));
  const LogFilter filter = LogFilter::from_env_value(value);
  const std::vector<bool> got = verdicts(filter);
  const std::vector<bool> fallback = verdicts(LogFilter::from_env_value(std::nullopt));

  for (std::size_t t = 0; t < std::size(TARGETS); ++t) {
    for (std::size_t l = 1; l < std::size(LEVELS); ++l) {
      FUZZ_CHECK(!got[t * 5 + l] || got[t * 5 + l - 1], value);
    }
  }
  if (!valid_utf8(value)) {
    FUZZ_CHECK(got == fallback, value);
    return 0;
  }
  if (value.find_first_not_of(',') == std::string::npos) {
    FUZZ_CHECK(got == std::vector<bool>(got.size(), false), value);
  }
  FUZZ_CHECK(verdicts("," + value + ",") == got, value);
  FUZZ_CHECK(verdicts(value + "," + value) == got, value);
  FUZZ_CHECK(verdicts(value + ",corvos_discovery=bogus") == fallback, value);

  // The value parsed exactly when a directive added after it for this
  // program's target decides that target; otherwise the whole value is
  // discarded, and the default applies.
  const LogFilter extended = LogFilter::from_env_value(value + ",corvos_discovery=trace");
  const bool parsed = extended.enabled("corvos_discovery", Level::Trace);
  if (parsed) {
    for (Level l : LEVELS) FUZZ_CHECK(extended.enabled("corvos_discovery", l), value);
  } else {
    FUZZ_CHECK(got == fallback, value);
    FUZZ_CHECK(verdicts(extended) == fallback, value);
  }
  return 0;
}
