/*
 * Tests the button watcher against a fixture root and a fake clock. A table of sequences sets the
 * file content, the time that passes and the expected trigger for each poll. A second test counts
 * failure warnings over time and over several kinds of unreadable value file. Log output is
 * captured line by line so exact messages can be checked.
 */
#include "bin/corvos_discovery/button_watcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturing_sink.h"
#include "fake_clock.h"
#include "fixture_root.h"
#include "watchdog.h"

namespace corvos {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LineSink;
using testing::FixtureRoot;
using testing::Watchdog;

constexpr const char* VALUE = "sys/class/gpio/gpio17/value";
// A null pointer rather than "", so an empty file and an absent file are different steps.
constexpr const char* MISSING = nullptr;  // the value file is absent

// One poll: the value file's content (MISSING removes it), the time that
// passes before the poll, and whether it must trigger.
struct Step {
  const char* content;
  std::chrono::milliseconds after;
  bool trigger;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

class ButtonWatcherTest : public ::testing::Test {
 protected:
  // Sets the value file before a step: null removes it, and any other text replaces the whole
  // file.
  void apply(const char* content) {
    if (content == MISSING) {
      root.remove(VALUE);
    } else {
      root.write(VALUE, content);
    }
  }

  // Matches lines by prefix only, since the tail names the path and the error.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& l : sink.lines) {
      if (l.rfind("recovery-button GPIO read failed; continuing periodic beacon ", 0) == 0) ++n;
    }
    return n;
  }

  FixtureRoot root;
  FakeClock clock;
  LineSink sink;
  log::Logger logger{log::LogFilter::from_env_value("info"), false, clock, sink};
};

TEST_F(ButtonWatcherTest, CreationLogsThePathAndTouchesNoFile) {
  ButtonWatcher watcher(17, clock, logger, root.path());
  EXPECT_EQ(sink.lines, std::vector<std::string>{
                            "watching recovery-button GPIO read-only gpio=17 path=/sys/class/gpio/gpio17/value"});
  EXPECT_FALSE(std::filesystem::exists(root.path() / "sys"));
}

TEST_F(ButtonWatcherTest, EdgesAndLockOut) {
  // In "second press after the lock-out" the second press comes 800 ms after the trigger, exactly
  // TRIGGER_LOCKOUT, and triggers because the check is a strict "<". In the "inside" case it comes
  // only 400 ms after and is dropped. "00" and the empty file read as released because only text
  // that trims to exactly "0" counts as pressed.
  const Sequence sequences[] = {
      {"released all along never triggers",
       {{"1\n", 0ms, false}, {"1\n", 200ms, false}, {"1\n", 5000ms, false}}},
      {"pressed at start triggers once",
       {{"0\n", 0ms, true}, {"0\n", 200ms, false}, {"0\n", 2000ms, false}}},
      {"release then press, held",
       {{"1\n", 0ms, false}, {"0\n", 200ms, true}, {"0\n", 200ms, false}, {"0\n", 2000ms, false}}},
      {"second press after the lock-out",
       {{"0\n", 0ms, true}, {"1\n", 400ms, false}, {"0\n", 400ms, true}}},
      {"second press inside the lock-out is dropped until a new release",
       {{"0\n", 0ms, true}, {"1\n", 200ms, false}, {"0\n", 200ms, false}, {"0\n", 2000ms, false},
        {"1\n", 200ms, false}, {"0\n", 200ms, true}}},
      {"white space around 0 reads pressed", {{" \t0 \r\n", 0ms, true}}},
      {"00 reads released", {{"00\n", 0ms, false}, {"0", 1000ms, true}}},
      {"an empty file reads released", {{"", 0ms, false}, {"0", 1000ms, true}}},
      {"a failed read keeps the level", {{"0\n", 0ms, true}, {MISSING, 1000ms, false}, {"0\n", 1000ms, false}}},
      {"the first read after a failure counts", {{MISSING, 0ms, false}, {"0\n", 200ms, true}}},
      {"bytes that are not UTF-8 are a failed read", {{"0\n", 0ms, true}, {"1\xff", 1000ms, false}, {"0\n", 1000ms, false}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    ButtonWatcher watcher(17, clock, logger, root.path());
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE(i);
      apply(s.steps[i].content);
      clock.advance(s.steps[i].after);
      EXPECT_EQ(watcher.poll(), s.steps[i].trigger);
    }
    root.remove(VALUE);
  }
}

TEST_F(ButtonWatcherTest, ReadFailuresWarnOncePerMinute) {
  ButtonWatcher watcher(17, clock, logger, root.path());
  // Clears the constructor's "watching" line so the failure warning is the only line.
  sink.lines.clear();
  EXPECT_FALSE(watcher.poll());
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].rfind("recovery-button GPIO read failed; continuing periodic beacon gpio=17 "
                                "path=/sys/class/gpio/gpio17/value error=No such file or directory (os error 2)",
                                0),
            0u);
  // 299 passes of 200 ms reach 59.8 s after the first warning, which is under WARNING_INTERVAL, so
  // no new warning appears. The 300th pass lands on exactly 60 s and warns, since the check is
  // ">=".
  for (int i = 0; i < 299; ++i) {  // just under a minute of passes
    clock.advance(200ms);
    watcher.poll();
  }
  EXPECT_EQ(warnings(), 1u);
  clock.advance(200ms);
  watcher.poll();
  EXPECT_EQ(warnings(), 2u);

  // A directory where the file should be fails the same way.
  root.mkdir(VALUE);
  clock.advance(60s);
  watcher.poll();
  EXPECT_EQ(warnings(), 3u);
  EXPECT_NE(sink.lines.back().find("error=Is a directory (os error 21)"), std::string::npos);
  root.remove(VALUE);

  // A FIFO that nobody writes to fails at once (its open used to wait for
  // ever), and so does a value file that never ends.
  {
    const Watchdog watchdog(10);
    root.mkfifo(VALUE);
    clock.advance(60s);
    EXPECT_FALSE(watcher.poll());
    EXPECT_EQ(warnings(), 4u);
    EXPECT_NE(sink.lines.back().find("error=not a regular file"), std::string::npos);
    root.remove(VALUE);
    root.symlink(VALUE, "/dev/zero");
    clock.advance(60s);
    EXPECT_FALSE(watcher.poll());
    EXPECT_EQ(warnings(), 5u);
    root.remove(VALUE);
  }

  // Once readable again it is used at the next poll, without an event.
  root.write(VALUE, "0\n");
  clock.advance(200ms);
  // No read has succeeded yet, so the level is still unknown and this first "0" is an edge. The
  // last trigger is long past, so it fires, and a recovered read logs nothing, so the count stays
  // at 5.
  EXPECT_TRUE(watcher.poll());
  EXPECT_EQ(warnings(), 5u);
}

}  // namespace
}  // namespace corvos
