// The problem texts users read, word for word, and the place of a problem
// found by following its path through the text.
#include "records/json_record.hpp"
#include "records/problem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::records {
namespace {

// Checks the builders of problem texts one by one, then has a Reader fail deep inside a document
// and lets located() turn the recorded path into a line and column. The message and the path
// travel together in a Problem, and the source text is needed again only to find the place.
// Builders take what was found and what was expected, and pairs such as found_integer with
// invalid_type share that split.
TEST(RecordProblems, TextsAreWordForWord) {
  struct Case {
    std::string text;
    std::string_view expected;
  };
  const Case cases[] = {
      {missing_field("size"), "missing field `size`"},
      {invalid_type(found_integer(std::int64_t{-5}), "a string"),
       "invalid type: integer `-5`, expected a string"},
      {invalid_type(found_float(720.0), "u64"), "invalid type: floating point `720.0`, expected u64"},
      {invalid_type(found_float(std::nan("")), "i32"), "invalid type: floating point `NaN`, expected i32"},
      {invalid_type(found_float(-std::numeric_limits<double>::infinity()), "f32"),
       "invalid type: floating point `-inf`, expected f32"},
      {invalid_type(found_boolean(true), "a sequence"), "invalid type: boolean `true`, expected a sequence"},
      {invalid_type(found_string("\"x\""), "u8"), "invalid type: string \"x\", expected u8"},
      {invalid_type(std::string(found_map), "a string"), "invalid type: map, expected a string"},
      {invalid_length(2, "a tuple of size 2"), "invalid length 2, expected a tuple of size 2"},
      {out_of_range(std::int64_t{300}, expected_name<std::uint8_t>()), "invalid value: integer `300`, expected u8"},
      {out_of_range(std::uint64_t{1} << 40, expected_name<std::uint32_t>()),
       "invalid value: integer `1099511627776`, expected u32"},
      {unknown_variant("up", "`left` or `right`"), "unknown variant `up`, expected `left` or `right`"},
      {at_line_column("missing field `x`", 3, 7), "missing field `x` at line 3, column 7"},
      {debug_quoted("/a b/\"q\"\\"), "\"/a b/\\\"q\\\"\\\\\""},
      {debug_quoted("x\ny\r\t\x1b\x7f\x01é"), "\"x\\ny\\r\\t\\u{1b}\\u{7f}\\u{1}é\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(RecordProblems, AProblemIsPlacedAtTheValueItsPathLeadsTo) {
  // The escaped quote inside "x\"y" is there to make the search step over it: ending the string
  // early would misplace the c that follows.
  const std::string_view text = "{\n  \"a\": [1, {\"b\": \"x\\\"y\", \"c\": true}],\n  \"d\": 2\n}";
  const auto document = Json::parse(text);
  Reader reader;
  // Each inside() adds its step around the failure of the inner call, so the problem leaves with
  // the path a, 1, c.
  auto found = reader.inside(Step::member("a"), [&] {
    return reader.inside(Step::element(1), [&] {
      return reader.inside(Step::member("c"), [&] { return reader.text(document["a"][1]["c"]); });
    });
  });
  ASSERT_FALSE(found);
  EXPECT_EQ(located(text, found.error()),
            "invalid type: boolean `true`, expected a string at line 2, column 31");
  // A path that cannot be followed to its end stops at the last value found.
  EXPECT_EQ(located(text, Problem{"m", {Step::member("d"), Step::element(4)}}), "m at line 3, column 8");
  // With no steps the place is the start of the whole value.
  EXPECT_EQ(located(text, Problem{"m", {}}), "m at line 1, column 1");
}

}  // namespace
}  // namespace tolvane::records
