// JSON writing under the project's conventions: escapes, invalid UTF-8, key
// order and the shortest float that reads back the same. The reader's rules
// are tested with the strict reader itself.
#include "base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tolvane::json {
namespace {

// Checks the exact text that `write` produces, and in places that `read` accepts it again. The
// cases move from key order and string escapes through broken UTF-8 and layouts to floats, where
// std::to_chars serves as the independent reference. Ordered values are used where key order
// matters, because plain nlohmann::json sorts its keys.
TEST(JsonWrite, OrderedValuesKeepTheirKeyOrder) {
  auto value = read_ordered("{\"z\": 1, \"a\": 2, \"m\": 3}");
  ASSERT_TRUE(value);
  EXPECT_EQ(write(*value, Layout::Compact), "{\"z\":1,\"a\":2,\"m\":3}");
}

TEST(JsonWrite, EscapesControlCharactersOnly) {
  nlohmann::json value = std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(write(value, Layout::Compact),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xc3\xa9 \xf0\x9f\x98\x80\"");
  // The explicit length 3 keeps the embedded zero byte, at which a plain literal conversion would
  // stop.
  nlohmann::json nul = std::string("a\0b", 3);
  EXPECT_EQ(write(nul, Layout::Compact), "\"a\\u0000b\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacters) {
  // Each bad byte costs one replacement character: one for \xc3 before "(", three for the encoded
  // surrogate \xed\xa0\x80, and three for the cut-off sequence at the end.
  nlohmann::json value = {{std::string("k\xff"), std::string("a\xc3(\xed\xa0\x80z\xf0\x9f\x98")}};
  std::string text = write(value, Layout::Compact);
  EXPECT_EQ(text, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_TRUE(read(text));  // what is written always reads back
}

TEST(JsonWrite, LayoutsAndSpecialValues) {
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
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double value;
    // Odd rounds take raw bit patterns, which reach extreme exponents; infinities and NaN are
    // skipped because they are written as null. Even rounds give ordinary quotients.
    if (i % 2) {
      std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {
      value = static_cast<double>(random() % 100000) / static_cast<double>(1 + random() % 1000);
    }
    std::string text = write(nlohmann::json(value), Layout::Compact);
    char shortest[32];
    auto end = std::to_chars(shortest, shortest + 32, value).ptr;
    std::string expected(shortest, end);
    // to_chars prints 5.0 as "5", so the reference gains ".0"; "1e+300" already has an exponent
    // and stays as it is.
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
