// Typed TOML field reading and its problem texts.
#include "records/toml_read.hpp"

#include <gtest/gtest.h>

namespace tolvane::toml_read {
namespace {

// Reads typed fields from one shared table, with required, optional, required_table and
// required_array, and compares both values and problem texts. The later tests turn to parse(),
// which reports where a text is broken and refuses keys with too many dots before the TOML library
// sees them. The sample is parsed by the library directly and is const, so the reading tests share
// it without affecting one another.
const toml::table sample = toml::parse(R"(
  name = "ember \"hot\""
  size = 300
  small = 7
  negative = -1
  ratio = 1.5
  whole = 2.0
  on = true
  list = [1, 2]
  [inner]
  x = 1
)");

// Gives a success its own text, so a read that should have failed shows as a mismatch and error()
// is not called on a value.
template <typename T>
std::string problem(const std::expected<T, std::string>& result) {
  return result ? "<no problem>" : result.error();
}

TEST(TomlRead, ValuesAndProblemTexts) {
  EXPECT_EQ(required<std::string>(sample, "name"), "ember \"hot\"");
  EXPECT_EQ(required<std::uint8_t>(sample, "small"), 7);
  EXPECT_EQ(required<double>(sample, "small"), 7.0);  // an integer serves as a float
  EXPECT_EQ(required<float>(sample, "ratio"), 1.5f);
  EXPECT_EQ(required<bool>(sample, "on"), true);

  // Conversion goes one way: small serves as a float above, but whole = 2.0 is refused as an i64
  // even though nothing would be lost.
  const std::vector<std::pair<std::string, std::string>> problems = {
      {problem(required<std::string>(sample, "absent")), "missing field `absent`"},
      {problem(required<std::string>(sample, "size")), "invalid type: integer `300`, expected a string"},
      {problem(required<bool>(sample, "name")), "invalid type: string \"ember \\\"hot\\\"\", expected a boolean"},
      {problem(required<std::int64_t>(sample, "ratio")), "invalid type: floating point `1.5`, expected i64"},
      {problem(required<std::int64_t>(sample, "whole")), "invalid type: floating point `2.0`, expected i64"},
      {problem(required<double>(sample, "on")), "invalid type: boolean `true`, expected f64"},
      {problem(required<std::string>(sample, "list")), "invalid type: sequence, expected a string"},
      {problem(required<std::string>(sample, "inner")), "invalid type: map, expected a string"},
  };
  for (const auto& [found, expected] : problems) EXPECT_EQ(found, expected);
  // 300 is an integer but above the u8 maximum of 255, so the text speaks of an invalid value and
  // not of an invalid type.
  auto too_big = required<std::uint8_t>(sample, "size");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "invalid value: integer `300`, expected u8");
  EXPECT_FALSE(required<std::uint64_t>(sample, "negative"));
  EXPECT_EQ(records::invalid_length(2, "3 channels"), "invalid length 2, expected 3 channels");
}

TEST(TomlRead, OptionalAndNestedFields) {
  // Three outcomes: an absent key is a success holding an empty optional, a present one holds its
  // value, and a wrong type is still an error, as the last size check shows.
  auto absent = optional<std::string>(sample, "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto size = optional<std::int64_t>(sample, "size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->value_or(0), 300);
  EXPECT_FALSE(optional<std::string>(sample, "size"));

  auto inner = required_table(sample, "inner", "struct Inner");
  ASSERT_TRUE(inner);
  // The first star takes the table's handle out of the result, the second reaches the table.
  EXPECT_EQ(required<std::int32_t>(**inner, "x"), 1);
  // The last argument is put into the message as the expected part, so the caller chooses how its
  // record is named.
  EXPECT_EQ(required_table(sample, "name", "struct Inner").error(),
            "invalid type: string \"ember \\\"hot\\\"\", expected struct Inner");
  auto list = required_array(sample, "list", "a sequence");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->size(), 2u);
  EXPECT_EQ(required_array(sample, "missing", "a sequence").error(), "missing field `missing`");
}

}  // namespace
}  // namespace tolvane::toml_read

namespace tolvane::toml_read {
namespace {

// Takes the number of dots, not of parts: dotted(2) is k.k.k.
std::string dotted(std::size_t dots) {
  std::string key = "k";
  for (std::size_t i = 0; i < dots; ++i) key += ".k";
  return key;
}

TEST(TomlParse, ProblemsNameTheirPlace) {
  // Column 5 is the second equals sign, where a value should begin.
  auto broken = parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Error while parsing value: could not determine value type at line 2, column 5");
  EXPECT_TRUE(parse("a = 1\n[b]\nc = 'x'\n"));
}

// Regression: toml++ follows a dotted key by recursion, and a file with a
// key of 100000 parts overflowed the stack.
TEST(TomlParse, DeeplyDottedKeysAreRefusedBeforeParsing) {
  // Exactly max_key_depth dots are still accepted, in a key and in a table header alike; one more
  // is refused below.
  EXPECT_TRUE(parse(dotted(max_key_depth) + " = 1\n"));
  EXPECT_TRUE(parse("[" + dotted(max_key_depth) + "]\n"));

  auto deep = parse("a = 1\n\n" + dotted(100000) + " = 1\n");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "a key is dotted more than 128 times at line 3");
  auto header = parse("[" + dotted(max_key_depth + 1) + "]\n");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "a key is dotted more than 128 times at line 1");
  // substr(1) drops the leading k so that the 200 dots continue the same key. Spaces around dots
  // and quoted parts must not make the count start again.
  EXPECT_FALSE(parse("k . \"q.q\" . 'r.r'" + dotted(200).substr(1) + " = 1\n"));

  // Dots in strings, comments and values are no key depth.
  std::string many_dots(1000, '.');
  std::string floats = "f = [";
  for (int i = 0; i < 500; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  // Each piece could mislead a dot counter. The multi-line text ends in an escaped quote before
  // its three closing ones, q ends in five quotes of which two are content, the quoted key of 1000
  // dots is a single part, and the array holds 501 decimal points.
  auto fine = parse("s = \"" + many_dots + "\"\nl = '" + many_dots + "'\n# " + many_dots +
                    "\nm = \"\"\"\n" + many_dots + "\\\"\"\"\"\nq = '''" + many_dots +
                    "'''''\n\"" + many_dots + "\" = 1\n" + floats);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ((*fine)["s"].value<std::string>(), many_dots);
  // The two extra quotes belong to the value, so the closing run was read as the last three of
  // five.
  EXPECT_EQ((*fine)["q"].value<std::string>(), many_dots + "''");
}

}  // namespace
}  // namespace tolvane::toml_read
