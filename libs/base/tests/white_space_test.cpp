// Trimming by Unicode white space, whatever the locale says.
#include "base/white_space.hpp"

#include <gtest/gtest.h>

namespace {

// Trimming is checked over a table of texts, and the property behind it over single code points.
// The table expects whole characters to go from both ends, white space between words to stay, and
// bytes that form no valid character to be kept and to stop the trimming there.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"nothing to trim", "x y", "x y"},
      {"empty", "", ""},
      {"only white space", " \t\r\n", ""},
      {"ascii both ends", "  \tx y\n", "x y"},
      {"ideographic space, next line", "\xE3\x80\x80 \tx y\n\xC2\x85", "x y"},
      {"no-break and em space", "\xC2\xA0ping\xE2\x80\x83", "ping"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"a malformed byte at the start is kept", "\xFF x ", "\xFF x"},
      {"a malformed byte at the end is kept", " x \xFF", "x \xFF"},
      {"a cut space is not white space", " x\xE3\x80", "x\xE3\x80"},
      {"an overlong space is not white space", "\xC0\xA0x", "\xC0\xA0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::trim_white_space(c.text), c.trimmed);
  }
}

TEST(WhiteSpace, WhiteSpaceProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(base::is_white_space(c)) << static_cast<unsigned>(c);
  // These are near misses, several of them invisible when printed. U+200B directly follows U+200A,
  // accepted above, so a range that runs one too far fails here.
  for (char32_t c : {U'x', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060'})
    EXPECT_FALSE(base::is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
