// Text helpers on valid and arbitrary bytes.
#include "text.hpp"

#include <gtest/gtest.h>

namespace tolvane::text {
namespace {

// Exercises the text helpers on valid UTF-8 and on broken bytes, where trim must stay within its
// input and is_utf8 must say no.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000\u00a0x\u2028"), "x");
  EXPECT_EQ(trim(" \u00e9 "), "\u00e9");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t "), "");
}

TEST(Text, ArbitraryBytesNeverReadPastTheEnd) {
  // Truncated and stray sequences at either end (a fault found by fuzzing).
  const std::string cases[] = {"\xe3", "\xe3\x80", " \xf0\x9f", "\xc3", "x\x80", "\x80 ",
                               "\xff\xfe", std::string("\xe3\x80\x80", 2)};
  for (const auto& bytes : cases) {
    auto trimmed = trim(bytes);
    EXPECT_LE(trimmed.size(), bytes.size());
    EXPECT_FALSE(is_utf8(bytes));
    (void)take_chars(bytes, 3);
  }
  // The cut lead byte E3 claims two more bytes but only a space follows. It must count as one
  // ordinary character, so the space is trimmed and E3 stays.
  EXPECT_EQ(trim("\xe3 "), "\xe3");
}

TEST(Text, Utf8Checks) {
  EXPECT_TRUE(is_utf8("plain \u00e9\u4e2d\U0001F600"));
  // In order: an overlong NUL, a surrogate, U+110000 (just past the last scalar value) and a
  // sequence cut short.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(Text, CountsAndCutsByScalarValues) {
  EXPECT_EQ(char_count("a\u00e9\u4e2d\U0001F600"), 4u);
  EXPECT_EQ(take_chars("a\u00e9\u4e2d", 2), "a\u00e9");
  EXPECT_EQ(ascii_lower("AbC\u00c9"), "abc\u00c9");
}

}  // namespace
}  // namespace tolvane::text
