#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvos {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // euro sign
      {"\xF0\x9F\x98\x80", true},      // emoji
      {"\xC0\xAF", false},             // overlong slash
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"\xE2\x82", false},             // truncated
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.valid, is_valid_utf8(c.bytes));
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ("a\xEF\xBF\xBD" "b", to_utf8_lossy("a\xFF" "b"));
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ("\xEF\xBF\xBD" "A", to_utf8_lossy("\xE2\x82" "A"));
  // Two invalid bytes in a row give two replacements.
  EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", to_utf8_lossy("\x80\x80"));
  EXPECT_EQ("caf\xC3\xA9", to_utf8_lossy("caf\xC3\xA9"));
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ("x y", trim_white_space(" \t\n\v\f\rx y\xC2\x85\xC2\xA0"));
  EXPECT_EQ("x", trim_white_space("\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"));
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ("\xE2\x80\x8Bx", trim_white_space("\xE2\x80\x8Bx "));
  EXPECT_EQ("", trim_white_space("  \n"));
  EXPECT_EQ(std::string("a\0", 2), trim_white_space(std::string("a\0\n", 3)));
}

TEST(Trim, NulAndCase) {
  EXPECT_EQ(" a ", trim_nul(std::string("\0\0 a \0", 6)));
  EXPECT_EQ("abc-\xC3\x89", ascii_lower("ABC-\xC3\x89"));
  EXPECT_EQ("AA:BB:\xC3\xA9", ascii_upper("aa:bb:\xC3\xA9"));
}

}  // namespace
}  // namespace corvos
