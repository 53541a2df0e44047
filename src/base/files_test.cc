#include "base/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fixture_root.h"
#include "watchdog.h"

namespace corvos {
namespace {

using corvos::testing::FixtureRoot;
using corvos::testing::Watchdog;

// What a read gives: the bytes, or the error's text.
std::string outcome(const Result<std::string>& r) { return r ? r.value() : "error: " + r.error().text; }

const std::string TOO_LONG = "error: " + Error::from_errno(EFBIG).text;
const std::string NOT_REGULAR = "error: not a regular file";

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  const Watchdog watchdog(10);  // a FIFO used to block the open for ever
  FixtureRoot root;
  root.write("empty", "");
  root.write("at-limit", std::string(64, 'x'));
  root.write("over-limit", std::string(65, 'x'));
  root.mkfifo("fifo");
  root.symlink("zero", "/dev/zero");
  root.symlink("fifo-link", root.path() / "fifo");
  root.mkdir("dir");
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"empty", ""},
      {"at-limit", std::string(64, 'x')},
      {"over-limit", TOO_LONG},
      {"fifo", NOT_REGULAR},
      {"fifo-link", NOT_REGULAR},
      {"zero", NOT_REGULAR},
      {"dir", "error: " + Error::from_errno(EISDIR).text},
      {"missing", "error: " + Error::from_errno(ENOENT).text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_file((root.path() / c.name).string(), 64)), c.want);
  }
}

TEST(ReadFile, TheLimitHoldsWhenTheSizeIsNotKnown) {
  // procfs reports a size of 0, so the read itself must stop at the limit:
  // inside the first read, and after the buffer has grown.
  const std::string smaps = "/proc/self/smaps";
  const Result<std::string> whole = read_file(smaps);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_GT(whole.value().size(), 10000u);
  EXPECT_EQ(outcome(read_file(smaps, 100)), TOO_LONG);
  EXPECT_EQ(outcome(read_file(smaps, 5000)), TOO_LONG);
}

TEST(ReadFile, DefaultLimitReadsLargeFilesWholeAndRefusesLonger) {
  FixtureRoot root;
  std::string large(2u << 20, 'c');  // a cpuinfo of some thousand cores
  large += "tail";
  root.write("large", large);
  EXPECT_EQ(read_file((root.path() / "large").string()).value(), large);

  root.write("over", std::string(READ_LIMIT + 1, '\n'));
  EXPECT_EQ(outcome(read_file((root.path() / "over").string())), TOO_LONG);
  root.remove("over");
}

}  // namespace
}  // namespace corvos
