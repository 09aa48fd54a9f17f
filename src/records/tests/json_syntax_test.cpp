// Every syntax fault a reply body can have, read through the records'
// reader: its words and its place, as users and logs see them.
#include "records/json_syntax.hpp"
#include "records/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::records {
namespace {

// Feeds broken JSON texts to wire_read<FreeJson> and compares the whole error string, words and
// place together, then runs well-formed texts through json_syntax_error and expects nothing back.
// The two tables meet at the nesting limit: 128 nested lists are refused in the first, 127 pass in
// the second. A change in the reader's wording or in how it counts columns shows up here as a text
// mismatch.
struct Case {
  // Holds its own length, so a row can carry a NUL byte inside the text; that row passes the
  // length 4 because a plain literal would end at the NUL.
  std::string text;
  std::string error;
};

TEST(JsonSyntax, EveryFaultHasItsWordsAndPlace) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {"{\n  \"a\": ,\n}", "expected value at line 2 column 8"},
  };
  for (const auto& c : cases) {
    auto read = wire_read<FreeJson>(c.text);
    // Ends the test at the first text that reads, since error() has no meaning on a result that
    // holds a value.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(JsonSyntax, WellFormedTextsHaveNoFault) {
  // 18446744073709551616 is one more than an unsigned 64-bit integer can hold, yet that is no
  // syntax fault, unlike 1e400 above.
  const std::string texts[] = {
      "0", "-0.5e+3", "18446744073709551616", R"("\ud83d\ude00 \u00e9 \/")", "[]", "{}",
      std::string(127, '[') + std::string(127, ']'), " {\"a\" : [1, {\"b\": null}] } \n",
  };
  // has_value() means a fault was found here, the reverse of its sense on the result of wire_read.
  for (const auto& text : texts) EXPECT_FALSE(json_syntax_error(text).has_value()) << text;
}

}  // namespace
}  // namespace tolvane::records
