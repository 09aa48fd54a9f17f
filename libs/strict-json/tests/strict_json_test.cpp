// JSON reading under the project's conventions: nesting limit,
// trailing text, duplicate keys, byte-order mark, number kinds and what a streaming
// reader is told.
#include "strict_json/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace strict_json {
namespace {

// Depth openers followed by as many closers, so depth 3 with brackets gives [[[]]]. With braces
// this is JSON only at depth 1, because an inner object needs a key before it; the nesting test
// therefore builds its objects itself.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonRead, NestingStopsAt128Levels) {
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    auto make = [&, open = open, close = close](std::size_t depth) {
      if (open == '[') return nested(depth, '[', ']');
      std::string text;
      // Each outer level adds the five characters {"k": and the innermost level is the bare {}, so
      // depth 3 reads {"k":{"k":{}}} and only depth - 1 closers are still owed.
      for (std::size_t i = 1; i < depth; ++i) text += "{\"k\":";
      return text + "{}" + std::string(depth - 1, '}');
    };
    (void)close;
    // 127 is the deepest level accepted and 128 the first refused, so the two calls pin both sides
    // of the limit.
    EXPECT_TRUE(read(make(127))) << open;
    auto refused = read(make(128));
    ASSERT_FALSE(refused) << open;
    EXPECT_NE(refused.error().message.find("nested deeper than 127 levels"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().line, 1u);
    // The error points at the opener that goes one level too deep. For arrays that is the 128th
    // character; for objects 127 prefixes of 5 characters come first, 635 in all, so the brace
    // stands at column 636.
    EXPECT_EQ(refused.error().column, open == '[' ? 128u : 127u * 5 + 1);
    EXPECT_FALSE(read(make(100000)));  // no stack exhaustion on a hostile document
  }
}

TEST(JsonRead, OnlyWhiteSpaceMayFollowTheDocument) {
  // JSON white space is space, tab, line feed and carriage return only. A bare number or string is
  // a whole document too.
  for (std::string ok : {"{} ", " \t\r\n[1]\n\r\t ", "1", "\"x\"\n"})
    EXPECT_TRUE(read(ok)) << ok;
  // Form feed, vertical tab and the UTF-8 no-break space (C2 A0) count as blanks elsewhere but not
  // in JSON, and neither a second value nor a comment may follow the first.
  for (std::string bad : {"{} x", "[1] [2]", "1 2", "{}\f", "{}\v", "{}\xc2\xa0", "{} //"}) {
    auto result = read(bad);
    EXPECT_FALSE(result) << bad;
  }
  // Regression: nlohmann stops at a NUL byte and accepted what came after.
  for (std::string nul : {std::string("{}\0", 3), std::string("{}\0garbage", 10),
                          std::string("[\"a\0b\"]", 7)}) {
    // The explicit lengths above keep the bytes from the NUL onwards; built from a plain literal,
    // the first two strings would both shrink to {} and be accepted. The third has its NUL inside
    // a string value, so the refusal is not only about trailing text.
    auto result = read(nul);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("NUL"), std::string::npos) << result.error().message;
  }
}

TEST(JsonRead, RefusesWhatRfc8259Refuses) {
  for (std::string bad : {"", "  ", "{'a':1}", "[1,]", "{\"a\":1,}", "01", "NaN", "[1e400]",
                          "\"\x01\"", "\"\xff\"", "\"\\ud800\"", "/*c*/{}", "{\"a\" 1}"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(JsonRead, ErrorsNameLineAndColumn) {
  auto result = read("{\n  \"a\": 1,\n  \"b\": }\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_NE(result.error().message.find("line 3"), std::string::npos) << result.error().message;
  // The prefix nlohmann puts on its own exception texts must not reach the caller.
  EXPECT_EQ(result.error().message.find("[json.exception"), std::string::npos);

  // The number is valid grammar and fails only on conversion to a double, so this checks that a
  // range error also carries its position.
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
  // Column 28 is the opening quote of the second "b", not its value or the end of the object.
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
  // The position is that of the mark's first byte, so the mark is not skipped before counting
  // starts.
  EXPECT_EQ(result.error().column, 1u);
}

TEST(JsonRead, OrderedReadKeepsKeyOrder) {
  auto value = read_ordered("{\"z\": 1, \"a\": 2, \"m\": 3}");
  ASSERT_TRUE(value);
  std::string keys;
  for (const auto& [key, item] : value->items()) keys += key;
  // A key-sorted object would give "amz" here.
  EXPECT_EQ(keys, "zam");
}

TEST(JsonRead, NumberKindsAreKeptAsRead) {
  auto value = read("[5, -5, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
                    "18446744073709551616, 1.0, 1e2]");
  ASSERT_TRUE(value);
  const auto& v = *value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  // In nlohmann is_number_integer is also true for unsigned values, so the second test is what
  // tells the signed kind apart.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  // 2^63 does not fit a signed 64-bit value: it stays unsigned, so a
  // caller that wants signed sees the kind and does not get a wrapped one.
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_EQ(v[3].get<std::uint64_t>(), 9223372036854775808ull);
  EXPECT_EQ(v[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // 2^64 is one more than an unsigned 64-bit value holds, so it falls back to floating point. The
  // next two are floats because of how they are written, although their values are whole.
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_float());
}

// Records every event as one word, for the streaming tests.
class Recorder final : public Events {
 public:
  std::vector<std::string> seen;
  std::optional<std::string> refuse_at;  // refuse the event of this word
  // Records the word before testing it, so a refused event is still the last entry in seen. A
  // returned text is the refusal, and nullopt lets reading go on.
  Verdict note(std::string word) {
    seen.push_back(word);
    if (refuse_at && *refuse_at == word) return "refused " + word;
    return std::nullopt;
  }
  Verdict null() override { return note("null"); }
  Verdict boolean(bool v) override { return note(v ? "true" : "false"); }
  Verdict integer(int64_t v) override { return note("int:" + std::to_string(v)); }
  // Keeps the source text and ignores the converted double, so 7.2e2 and 720.0 stay
  // distinguishable although they are equal in value.
  Verdict number(double, std::string_view text, NumberForm form) override {
    return note((form == NumberForm::fraction ? "fraction:" : "range:") + std::string(text));
  }
  Verdict string(std::string& v) override { return note("str:" + v); }
  Verdict start_object() override { return note("{"); }
  Verdict key(std::string& v) override { return note("key:" + v); }
  Verdict end_object() override { return note("}"); }
  Verdict start_array() override { return note("["); }
  Verdict end_array() override { return note("]"); }
};

TEST(JsonEvents, NumbersAreSortedIntoSignedIntegersAndTheRest) {
  Recorder r;
  ASSERT_TRUE(parse("[720, -1, 720.0, 7.2e2, 9223372036854775807, 9223372036854775808, -9223372036854775808, "
                    "-9223372036854775809]",
                    r));
  // A fraction or exponent makes a number "fraction" even when its value is whole. "range" marks
  // whole numbers just outside signed 64 bits: 2^63 and -2^63 - 1, each one step past a neighbour
  // that still arrives as an integer.
  std::vector<std::string> want = {"[",
                                   "int:720",
                                   "int:-1",
                                   "fraction:720.0",
                                   "fraction:7.2e2",
                                   "int:9223372036854775807",
                                   "range:9223372036854775808",
                                   "int:-9223372036854775808",
                                   "range:-9223372036854775809",
                                   "]"};
  EXPECT_EQ(r.seen, want);
}

TEST(JsonEvents, ARefusalEndsReadingAtItsToken) {
  Recorder r;
  r.refuse_at = "key:b";
  auto result = parse("{\"a\": [1, {}],\n  \"b\": 2}", r);
  ASSERT_FALSE(result);
  // The handler returns only "refused key:b"; the parser appends the position, here the key's
  // opening quote after two spaces of indent.
  EXPECT_EQ(result.error().message, "refused key:b at line 2, column 3");
  EXPECT_EQ(r.seen.back(), "key:b");
}

TEST(JsonEvents, NestingIsTheHandlersToCount) {
  Recorder r;
  EXPECT_TRUE(parse(nested(5000, '[', ']'), r));  // no native recursion in the parser
  // 5000 openers and 5000 closers give one event each. The 127-level limit of read does not apply
  // to parse, so a handler that needs a limit has to keep its own depth.
  EXPECT_EQ(r.seen.size(), 10000u);
  Recorder bom;
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}", bom));
  // The mark is refused before the first event, so a handler has nothing to undo.
  EXPECT_TRUE(bom.seen.empty());
}

}  // namespace
}  // namespace strict_json
