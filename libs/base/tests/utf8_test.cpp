// UTF-8 checks, decoding and repair over a table of well-formed and
// ill-formed byte sequences: every boundary where a form turns overlong,
// a surrogate or too large, and sequences cut short.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Case {
  const char* what;
  std::string_view bytes;
  std::size_t first_length;  // utf8_sequence_length at 0
  bool valid;
  std::string_view lossy;
};

const Case cases[] = {
    {"ascii", "a", 1, true, "a"},
    {"nul", std::string_view("\0", 1), 1, true, std::string_view("\0", 1)},
    {"two bytes, lowest", "\xC2\x80", 2, true, "\xC2\x80"},
    {"two bytes, highest", "\xDF\xBF", 2, true, "\xDF\xBF"},
    {"three bytes, lowest", "\xE0\xA0\x80", 3, true, "\xE0\xA0\x80"},
    {"last before the surrogates", "\xED\x9F\xBF", 3, true, "\xED\x9F\xBF"},
    {"first after the surrogates", "\xEE\x80\x80", 3, true, "\xEE\x80\x80"},
    {"four bytes, lowest", "\xF0\x90\x80\x80", 4, true, "\xF0\x90\x80\x80"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true, "\xF4\x8F\xBF\xBF"},
    {"mixed text", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 1, true, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"stray continuation", "\x80", 0, false, "\xEF\xBF\xBD"},
    {"overlong two bytes", "\xC0\x80", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong two bytes, C1", "\xC1\xBF", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x9F\xBF", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"first surrogate", "\xED\xA0\x80", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"lead byte F5", "\xF5\x80\x80\x80", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"byte FF", "\xFF", 0, false, "\xEF\xBF\xBD"},
    {"cut two bytes", "\xC3", 0, false, "\xEF\xBF\xBD"},
    {"cut four bytes", "\xF0\x9F\x98", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"ascii after a cut sequence survives", "\xE2\x82x", 0, false, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
    {"bad byte inside text", "a\xFFz", 1, false, "a\xEF\xBF\xBDz"},
};

TEST(Utf8, ChecksAndRepairs) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::utf8_sequence_length(c.bytes, 0), c.first_length);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(base::utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(base::is_valid_utf8(base::utf8_lossy(c.bytes)));
  }
}

// Long ASCII runs are checked a block at a time: a bad byte or a sequence
// cut by the end is found wherever it falls in or after a block, and a
// good sequence there is accepted.
TEST(Utf8, EveryPlaceInALongAsciiRunIsChecked) {
  for (std::size_t length : {31u, 32u, 33u, 40u, 64u, 100u}) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(at));
      std::string text(length, 'x');
      text[at] = '\xFF';
      EXPECT_FALSE(base::is_valid_utf8(text));
      text[at] = '\xC3';
      EXPECT_FALSE(base::is_valid_utf8(text));  // its continuation is missing
      text.insert(at + 1, 1, '\xA9');
      EXPECT_TRUE(base::is_valid_utf8(text));
    }
  }
}

// A run that ends exactly where the text does is the whole text: the byte
// after the view (here one that starts no character) is never read.
TEST(Utf8, AnAsciiRunEndingTheViewIsValid) {
  for (std::size_t length : {8u, 32u, 40u, 64u, 128u, 8192u}) {
    std::string buffer(length, 'x');
    buffer.push_back('\xFF');
    EXPECT_TRUE(base::is_valid_utf8(std::string_view(buffer).substr(0, length))) << length;
  }
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
  struct Round {
    char32_t cp;
    std::string_view bytes;
  };
  for (const Round& r : {Round{U'A', "A"}, Round{U'\u00E9', "\xC3\xA9"}, Round{U'\u20AC', "\xE2\x82\xAC"},
                         Round{U'\U0001F600', "\xF0\x9F\x98\x80"}, Round{U'\U0010FFFF', "\xF4\x8F\xBF\xBF"}}) {
    SCOPED_TRACE(static_cast<unsigned>(r.cp));
    const base::Utf8Char c = base::decode_utf8(r.bytes, 0);
    EXPECT_EQ(c.code_point, r.cp);
    EXPECT_EQ(c.length, r.bytes.size());
    std::string out;
    base::append_utf8(out, r.cp);
    EXPECT_EQ(out, r.bytes);
  }
  // What is no scalar value is written as U+FFFD, and read as it one byte long.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    base::append_utf8(out, bad);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
  const base::Utf8Char bad = base::decode_utf8("\xED\xA0\x80", 0);
  EXPECT_EQ(bad.code_point, base::replacement_character);
  EXPECT_EQ(bad.length, 1u);
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  const std::string_view text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";
  EXPECT_EQ(base::utf8_length(text), 5u);
  EXPECT_EQ(base::utf8_length(""), 0u);
  EXPECT_EQ(base::utf8_prefix(text, 0), "");
  EXPECT_EQ(base::utf8_prefix(text, 2), "h\xC3\xA9");
  EXPECT_EQ(base::utf8_prefix(text, 4), "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(base::utf8_prefix(text, 99), text);
  // A cut sequence at the end: each of its bytes counts as one, none read past the end.
  EXPECT_EQ(base::utf8_length("a\xF0\x9F"), 3u);
  EXPECT_EQ(base::utf8_prefix("a\xF0\x9F", 2), "a\xF0");
  EXPECT_EQ(base::utf8_suffix(text, 0), "");
  EXPECT_EQ(base::utf8_suffix(text, 2), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(base::utf8_suffix(text, 5), text);
  EXPECT_EQ(base::utf8_suffix(text, 99), text);
  EXPECT_EQ(base::utf8_suffix("a\xF0\x9F", 1), "\x9F");
}

TEST(Utf8, CutsByBytesBetweenCharacters) {
  const std::string_view text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!";  // 1 + 2 + 3 + 4 + 1 bytes
  for (const auto& [max_bytes, prefix] : std::vector<std::pair<std::size_t, std::string_view>>{
           {0, ""}, {1, "h"}, {2, "h"}, {3, "h\xC3\xA9"}, {5, "h\xC3\xA9"}, {6, "h\xC3\xA9\xE2\x82\xAC"},
           {9, "h\xC3\xA9\xE2\x82\xAC"}, {10, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, {11, text}, {99, text}}) {
    SCOPED_TRACE(max_bytes);
    EXPECT_EQ(base::utf8_byte_prefix(text, max_bytes), prefix);
  }
  // Ill-formed bytes are one character each, so the cut may fall between them.
  EXPECT_EQ(base::utf8_byte_prefix("a\xF0\x9F", 2), "a\xF0");
}

}  // namespace
