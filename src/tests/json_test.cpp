// JSON reading and writing under the project's conventions: nesting limit,
// trailing text, duplicate keys, byte-order mark, number kinds, escapes,
// invalid UTF-8 and the shortest float that reads back the same.
#include "json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tolvane::json {
namespace {

// Checks the project's JSON reader and writer through read, read_ordered and write. The read tests
// look at both outcomes: the parsed value, or an error whose message, line and column must point
// at the right place. The write tests compare exact output text, and two of them also feed that
// text back to read. nested builds the bracket runs for the depth test.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonRead, NestingStopsAt128Levels) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Builds a document exactly depth levels deep. For objects, depth - 1 prefixes of the form
    // {"k": wrap one innermost {}, so make(3) gives {"k":{"k":{}}}.
    auto make = [&, open = open, close = close](std::size_t depth) {
      if (open == '[') return nested(depth, '[', ']');
      std::string text;
      for (std::size_t i = 1; i < depth; ++i) text += "{\"k\":";
      return text + "{}" + std::string(depth - 1, '}');
    };
    (void)close;
    // 127 levels is the deepest document accepted; the next line goes one level over, so the pair
    // pins the limit from both sides.
    EXPECT_TRUE(read(make(127))) << open;
    auto refused = read(make(128));
    ASSERT_FALSE(refused) << open;
    EXPECT_NE(refused.error().message.find("nested deeper than 127 levels"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().line, 1u);
    // The error points at the 128th opening bracket. In the array text that is simply column 128.
    // In the object text each outer level takes five characters, {"k":, so the 128th brace follows
    // 635 characters and sits at column 636.
    EXPECT_EQ(refused.error().column, open == '[' ? 128u : 127u * 5 + 1);
    EXPECT_FALSE(read(make(100000)));  // no stack exhaustion on a hostile document
  }
}

TEST(JsonRead, OnlyWhiteSpaceMayFollowTheDocument) {
  for (std::string ok : {"{} ", " \t\r\n[1]\n\r\t ", "1", "\"x\"\n"})
    EXPECT_TRUE(read(ok)) << ok;
  // JSON white space is just space, tab, line feed and carriage return. Form feed, vertical tab
  // and the no-break space (C2 A0) therefore count as trailing text, as does a comment.
  for (std::string bad : {"{} x", "[1] [2]", "1 2", "{}\f", "{}\v", "{}\xc2\xa0", "{} //"}) {
    auto result = read(bad);
    EXPECT_FALSE(result) << bad;
  }
  // Regression: nlohmann stops at a NUL byte and accepted what came after.
  for (std::string nul : {std::string("{}\0", 3), std::string("{}\0garbage", 10),
                          std::string("[\"a\0b\"]", 7)}) {
    // The explicit lengths keep the NUL and what follows it in the string; building from the bare
    // literal would stop at the NUL and test a shorter document.
    auto result = read(nul);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("NUL"), std::string::npos) << result.error().message;
  }
}

TEST(JsonRead, RefusesWhatRfc8259Refuses) {
  // Besides plain syntax errors, the list holds a number too large for a double (1e400), a raw
  // control character, a byte that is not UTF-8 and an escaped lone surrogate.
  for (std::string bad : {"", "  ", "{'a':1}", "[1,]", "{\"a\":1,}", "01", "NaN", "[1e400]",
                          "\"\x01\"", "\"\xff\"", "\"\\ud800\"", "/*c*/{}", "{\"a\" 1}"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(JsonRead, ErrorsNameLineAndColumn) {
  auto result = read("{\n  \"a\": 1,\n  \"b\": }\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_NE(result.error().message.find("line 3"), std::string::npos) << result.error().message;
  // The library's own exception prefix must not leak into the message shown to the user.
  EXPECT_EQ(result.error().message.find("[json.exception"), std::string::npos);

  // An out-of-range number is well-formed text, so it is a different kind of failure from a syntax
  // error; it must still name its line.
  auto overflow = read("[\n1e999]");
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message.find("line 2"), std::string::npos) << overflow.error().message;
}

TEST(JsonRead, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const std::string text = "{\"a\": 1, \"inner\": {\"b\": 1, \"b\": 2}}";
  auto allowed = read(text);
  ASSERT_TRUE(allowed);
  EXPECT_EQ((*allowed)["inner"]["b"], 2);  // the last one wins

  auto refused = read(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(refused);
  // Column 28 is the opening quote of the second "b", not the start of the inner object (column
  // 19) or the first "b" (column 20).
  EXPECT_EQ(refused.error().message, "duplicate key \"b\" at line 1, column 28");

  auto ordered = read_ordered(text, {.refuse_duplicate_keys = true});
  EXPECT_FALSE(ordered);
  // The same key in two different objects is no duplicate.
  EXPECT_TRUE(read("[{\"a\":1},{\"a\":2}]", {.refuse_duplicate_keys = true}));
}

TEST(JsonRead, ByteOrderMarkIsRefused) {
  auto result = read("\xEF\xBB\xBF{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line, 1u);
  // The mark itself is the error, so the position is the very start of the text and not the brace
  // after it.
  EXPECT_EQ(result.error().column, 1u);
}

TEST(JsonRead, OrderedReadKeepsKeyOrder) {
  auto value = read_ordered("{\"z\": 1, \"a\": 2, \"m\": 3}");
  ASSERT_TRUE(value);
  std::string keys;
  for (const auto& [key, item] : value->items()) keys += key;
  // A plain nlohmann::json object sorts its keys and would give "amz" here.
  EXPECT_EQ(keys, "zam");
  EXPECT_EQ(write(*value, Layout::Compact), "{\"z\":1,\"a\":2,\"m\":3}");
}

TEST(JsonRead, NumberKindsAreKeptAsRead) {
  auto value = read("[5, -5, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
                    "18446744073709551616, 1.0, 1e2]");
  ASSERT_TRUE(value);
  const auto& v = *value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second check is what proves that -5
  // is stored as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  // 2^63 does not fit a signed 64-bit value: it stays unsigned, so a
  // caller that wants signed sees the kind and does not get a wrapped one.
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_EQ(v[3].get<std::uint64_t>(), 9223372036854775808ull);
  // -2^63 is the lowest signed 64-bit value, so it still fits and must not fall back to a float.
  EXPECT_EQ(v[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // 2^64 is one more than the largest unsigned 64-bit value, so it can only be kept as a float.
  // The two after it are whole numbers but become floats because of the way they are written.
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_float());
}

TEST(JsonWrite, EscapesControlCharactersOnly) {
  nlohmann::json value = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(write(value, Layout::Compact),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xc3\xa9 \xf0\x9f\x98\x80\"");
  nlohmann::json nul = std::string("a\0b", 3);
  EXPECT_EQ(write(nul, Layout::Compact), "\"a\\u0000b\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  // One U+FFFD is expected per bad byte, not per bad sequence. C3 before "(" gives one and the
  // bracket survives; the encoded surrogate ED A0 80 gives three; the cut sequence F0 9F 98 gives
  // three more. Keys are treated like values.
  nlohmann::json value = {{std::string("k\xff"), std::string("a\xc3(\xed\xa0\x80z\xf0\x9f\x98")}};
  std::string text = write(value, Layout::Compact);
  EXPECT_EQ(text, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(read(text));  // what is written always reads back
}

TEST(JsonWrite, LayoutsAndSpecialValues) {
  // JSON has no infinity or NaN, so both come out as null. 100.0 keeps its fraction and -0.0 its
  // sign, so each reads back as the same float.
  nlohmann::ordered_json value = {
      {"b", {1, 2}}, {"a", nlohmann::ordered_json::object()}, {"e", nlohmann::ordered_json::array()},
      {"n", nullptr}, {"inf", std::numeric_limits<double>::infinity()},
      {"nan", std::nan("")}, {"f", 100.0}, {"neg", -0.0}, {"t", true}};
  EXPECT_EQ(write(value, Layout::Compact),
            "{\"b\":[1,2],\"a\":{},\"e\":[],\"n\":null,\"inf\":null,\"nan\":null,\"f\":100.0,"
            "\"neg\":-0.0,\"t\":true}");
  nlohmann::ordered_json small = {{"list", {1, {{"x", "y"}}}}, {"z", 0.5}};
  EXPECT_EQ(write(small, Layout::Indented),
            "{\n  \"list\": [\n    1,\n    {\n      \"x\": \"y\"\n    }\n  ],\n  \"z\": 0.5\n}");
}

// nlohmann's own printer gives 190.22356495468279 where 190.2235649546828
// reads back the same; ours must always be the shortest such form.
TEST(JsonWrite, FloatsAreShortestAndReadBackExactly) {
  // The fixed seed makes a run repeatable, so a failing value comes up again at the same step.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    // Odd steps use random bit patterns, which reach extreme exponents; infinities and NaNs are
    // skipped because they are written as null. Even steps use quotients of small integers, closer
    // to everyday values.
    if (i % 2) {
      std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {
      value = static_cast<double>(random() % 100000) / static_cast<double>(1 + random() % 1000);
    }
    std::string text = write(nlohmann::json(value), Layout::Compact);
    char shortest[32];
    // std::to_chars without a precision gives the shortest text that reads back to the same
    // double, which makes it the reference here.
    auto end = std::to_chars(shortest, shortest + 32, value).ptr;
    std::string expected(shortest, end);
    // A whole number such as 5 comes out of to_chars as "5", which would read back as an integer,
    // so "5.0" is expected. A text with an exponent, such as 1e+300, already reads as a float and
    // gets no suffix.
    if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
    ASSERT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->get<double>(), value) << text;
  }
  EXPECT_EQ(write(nlohmann::json(190.22356495468279), Layout::Compact), "190.2235649546828");
  EXPECT_EQ(write(nlohmann::json(0.1), Layout::Compact), "0.1");
  EXPECT_EQ(write(nlohmann::json(1e300), Layout::Compact), "1e+300");
}

}  // namespace
}  // namespace tolvane::json
