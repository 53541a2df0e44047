#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capturing_sink.h"
#include "fake_clock.h"
#include "logging/logger.h"

namespace corvos::log {
namespace {

// The levels that pass for our target, most severe first: "EWIDT" is all.
std::string passing_levels(const LogFilter& filter, std::string_view target = LOG_TARGET) {
  std::string s;
  const std::pair<Level, char> levels[] = {{Level::Error, 'E'},
                                           {Level::Warn, 'W'},
                                           {Level::Info, 'I'},
                                           {Level::Debug, 'D'},
                                           {Level::Trace, 'T'}};
  for (const auto& [level, letter] : levels) {
    if (filter.enabled(target, level)) s += letter;
  }
  return s;
}

TEST(LogFilter, ValuesAndTheLevelsTheyLetThrough) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view want;
  };
  const Case cases[] = {
      // Unset, unreadable, discarded: the default "info".
      {std::nullopt, "EWI"},
      {"\xff", "EWI"},
      {"warn,\xc3(", "EWI"},
      {"info,corvos_discovery=bogus", "EWI"},
      {"warn,=info", "EWI"},
      {"warn,corvos_discovery=", "EWI"},
      {"warn,corvos_discovery=6", "EWI"},
      {"warn,corvos_discovery=warn=info", "EWI"},
      {"warn,corvos_discovery[burst]=trace", "EWI"},
      {"warn,corvos_discovery{peer}=trace", "EWI"},
      {"warn ", "EWI"},
      {" warn", "EWI"},
      {"warn, error", "EWI"},
      // Nothing at all.
      {"", ""},
      {",", ""},
      {",,,", ""},
      {"off", ""},
      {"0", ""},
      {"error", "E"},
      {"other=trace", ""},
      {"corvos=trace", ""},  // not a prefix at a "::" boundary
      {"corvos_discovery::burst=trace", ""},
      {"6", ""},  // not a level, so a target named "6"
      // Bare levels, by name in any case or by number.
      {"warn", "EW"},
      {"WARN", "EW"},
      {"Warn", "EW"},
      {"info", "EWI"},
      {"debug", "EWID"},
      {"trace", "EWIDT"},
      {"TRACE", "EWIDT"},
      {"1", "E"},
      {"2", "EW"},
      {"3", "EWI"},
      {"4", "EWID"},
      {"5", "EWIDT"},
      {",warn,", "EW"},
      // Our target, with a level or bare (every level).
      {"corvos_discovery=warn", "EW"},
      {"corvos_discovery=WARN", "EW"},
      {"corvos_discovery=2", "EW"},
      {"corvos_discovery=off", ""},
      {"corvos_discovery", "EWIDT"},
      // The most specific directive wins, wherever it stands.
      {"trace,corvos_discovery=off", ""},
      {"corvos_discovery=off,trace", ""},
      {"off,corvos_discovery=debug", "EWID"},
      {"warn,other=trace", "EW"},
      {"corvos_discovery=warn,corvos=trace", "EW"},
      // Among equally specific directives the last one decides.
      {"corvos_discovery=warn,corvos_discovery=debug", "EWID"},
      {"corvos_discovery=debug,corvos_discovery=warn", "EW"},
      {"debug,warn", "EW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : std::string("unset"));
    EXPECT_EQ(passing_levels(LogFilter::from_env_value(c.value)), c.want);
  }
}

TEST(LogFilter, TargetsMatchWholePathSegments) {
  const LogFilter filter = LogFilter::from_env_value("a=warn,a::b=trace");
  EXPECT_EQ(passing_levels(filter, "a"), "EW");
  EXPECT_EQ(passing_levels(filter, "a::b"), "EWIDT");
  EXPECT_EQ(passing_levels(filter, "a::b::c"), "EWIDT");
  EXPECT_EQ(passing_levels(filter, "a::bc"), "EW");
  EXPECT_EQ(passing_levels(filter, "ab"), "");
}

TEST(LogFilter, DefaultFilterWithoutDirectivesEnablesNothing) {
  EXPECT_EQ(passing_levels(LogFilter{}), "");
}

// Through the logger: each catalogue entry prints exactly when its level
// passes, and the counts match the catalogue (8 WARN, 5 INFO, 1 DEBUG).
TEST(LogFilter, VerdictPerCatalogueEntry) {
  struct Case {
    std::optional<std::string_view> value;
    Level most_verbose;
    bool none;
    std::size_t count;
  };
  const Case cases[] = {
      {std::nullopt, Level::Info, false, 14},
      {"warn", Level::Warn, false, 9},
      {"corvos_discovery=warn", Level::Warn, false, 9},
      {"error", Level::Error, false, 0},
      {"", Level::Error, true, 0},
      {"debug", Level::Debug, false, 17},
      {"corvos_discovery", Level::Trace, false, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("unset"));
    testing::FakeClock clock;
    testing::CapturingSink sink;
    Logger log(LogFilter::from_env_value(c.value), false, clock, sink);
    std::size_t count = 0;
    for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
      const bool want = !c.none && EVENT_LEVELS[i] <= c.most_verbose;
      EXPECT_EQ(log.enabled(static_cast<EventId>(i)), want) << "event " << i;
      count += want ? 1 : 0;
    }
    EXPECT_EQ(count, c.count);
  }
}

TEST(NoColor, OnlyANonEmptyUtf8ValueTurnsColourOff) {
  EXPECT_TRUE(colour_from_no_color(std::nullopt));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_TRUE(colour_from_no_color("\xff"));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("0"));
  EXPECT_FALSE(colour_from_no_color(" "));
}

}  // namespace
}  // namespace corvos::log
