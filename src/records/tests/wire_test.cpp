// The services' record rules, on a small record that has one field of each
// kind, read from JSON text with the exact texts users and logs see.
#include "records/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::records {
namespace {

// Declares two small records whose tables tie field names to members, then reads them through
// wire_read to pin down the rules for required, defaulted, optional and custom fields. failure()
// turns a read into its error text for the refusal tables; other tests look at the values. UUID
// parsing, the nesting limit and the lenient list reader are also called on their own. Table order
// matters to the results: it decides which missing field is named and what an array element means
// by its position.
struct Inner {
  std::string label;
  static const Table<Inner>& table() {
    static const Table<Inner> t = Table<Inner>("struct Inner").required("label", &Inner::label);
    return t;
  }
};

struct Sample {
  // id and count are the required members; the remaining ones must be sensible when their keys are
  // absent.
  std::string id;
  std::int32_t count = 0;
  std::optional<std::string> note;
  // The default is not zero, so a test can tell a member left alone from one that was cleared.
  std::uint64_t size = 7;
  double score = 0;
  bool flag = false;
  Uuid uuid;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  FreeJson extra;
  std::int64_t big = 0;
  // The table is a function-local static: it is built on the first call, and later calls return
  // the same object.
  static const Table<Sample>& table() {
    // The order of these entries is the order of the array form, and their number, 11, appears in
    // the length message. Adding or moving an entry changes the positional tests below.
    static const Table<Sample> t = Table<Sample>("struct Sample")
                                       .required("id", &Sample::id)
                                       .required("count", &Sample::count)
                                       .optional("note", &Sample::note)
                                       .defaulted("size", &Sample::size)
                                       .defaulted("score", &Sample::score)
                                       .defaulted("flag", &Sample::flag)
                                       .defaulted("uuid", &Sample::uuid)
                                       .optional("inner", &Sample::inner)
                                       .custom("tags", Presence::Defaulted,
                                               [](Reader& r, const Json& v, Sample& s) {
                                                 // tags has its own reader because it takes a list or
                                                 // a comma-separated string; store() puts the result
                                                 // into the member or passes the problem on.
                                                 return store(json_string_list_lenient(r, v), s.tags);
                                               })
                                       .defaulted("extra", &Sample::extra)
                                       .defaulted("big", &Sample::big);
    return t;
  }
};

// Unlike error_of in the knowledge tests, this keeps the place, so the refusal table can check it.
std::string failure(std::string_view text) {
  auto read = wire_read<Sample>(text);
  return read ? std::string("read") : read.error();
}

TEST(WireRecord, RefusalsCarryTheirExactTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A missing or duplicate field is placed at the start of its object, a bad value at its own
  // first byte. In {"id":"a","count":1.0} the id part takes 10 bytes and "count": takes 8, so the
  // value is at column 19. The integer rows sit one past a limit, such as 2147483648 for i32, and
  // 1e2 is reported by value as 100.0.
  const Case cases[] = {
      {R"({"id":"a","count":1,"id":"b"})", "duplicate field `id` at line 1 column 1"},
      {R"({"count":1})", "missing field `id` at line 1 column 1"},
      // Required fields are named in the table's order, whatever came first.
      {R"({"note":null})", "missing field `id` at line 1 column 1"},
      {R"({"id":"a","count":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 19"},
      {R"({"id":"a","count":1e2})", "invalid type: floating point `100.0`, expected i32 at line 1 column 19"},
      {R"({"id":"a","count":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"id":"a","count":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 19"},
      {R"({"id":"a","count":1,"size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"id":"a","count":1,"big":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"id":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","count":"1"})", "invalid type: string \"1\", expected i32 at line 1 column 19"},
      {R"({"id":"a","count":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      // A defaulted field refuses null; an optional one takes it as absent.
      {R"({"id":"a","count":1,"size":null})", "invalid type: null, expected u64 at line 1 column 28"},
      {R"({"id":"a","count":1,"uuid":7})",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 28"},
      {R"({"id":"a","count":1,"uuid":"zz"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 2 at line 1 column 28"},
      {R"({"id":"a","count":1,"inner":{}})", "missing field `label` at line 1 column 29"},
      {R"({"id":"a","count":1,"inner":true})",
       "invalid type: boolean `true`, expected struct Inner at line 1 column 29"},
      {R"({"id":"a","count":1,"tags":5})",
       "invalid type: integer `5`, expected an array of strings, a comma-separated string, or null at line 1 "
       "column 28"},
      {R"({"id":"a","count":1,"tags":["x",3]})",
       "invalid type: integer `3`, expected a string at line 1 column 33"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 1"},
      // The positional form: the two required fields must be there.
      {R"(["a"])", "invalid length 1, expected struct Sample with 11 elements at line 1 column 1"},
      {"{\"id\":\"a\",\n \"count\":false}", "invalid type: boolean `false`, expected i32 at line 2 column 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(WireRecord, ReadsEveryKindAndSkipsUnknownKeys) {
  // The unknown key zz comes twice with different kinds of value, and neither stops the read. The
  // known fields mix absent, null and present forms so that one text covers the kinds together.
  auto read = wire_read<Sample>(R"({"zz":1,"zz":{"deep":[1,2]},"id":"a","count":-3,"note":null,"score":2,
    "uuid":"67E55044-10B1-426F-9247-BB680E5FE0C8","inner":{"label":"x","more":0},"tags":" a, b,,c ,",
    "extra":{"b":1,"a":[true]},"big":-9223372036854775808})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, "a");
  EXPECT_EQ(read->count, -3);
  EXPECT_FALSE(read->note);
  EXPECT_EQ(read->size, 7u);  // absent: the member's default
  EXPECT_EQ(read->score, 2.0);  // a float field takes an integer
  // The input is in capitals; text() gives the lowercase form, so comparing texts does not depend
  // on how the service wrote them.
  EXPECT_EQ(read->uuid.text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(read->inner);
  EXPECT_EQ(read->inner->label, "x");
  // The text " a, b,,c ," is cut at its commas, trimmed, and loses its empty pieces, the one
  // between the double comma and the one after the last.
  EXPECT_EQ(read->tags, (std::vector<std::string>{"a", "b", "c"}));
  // Keys come out sorted, a before b, whatever their order in the text.
  EXPECT_EQ(read->extra.dump(), R"({"a":[true],"b":1})");
  // The lowest i64 must survive whole; its magnitude is one more than the highest i64.
  EXPECT_EQ(read->big, INT64_MIN);
}

TEST(WireRecord, PositionalFormTakesDefaultsForLeftOutFields) {
  // The values go to id, count and note, the first three table entries; required fields come
  // first, so an array may stop early.
  auto read = wire_read<Sample>(R"(["a", 4, "n"])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->count, 4);
  EXPECT_EQ(read->note, "n");
  EXPECT_EQ(read->size, 7u);
  EXPECT_TRUE(read->uuid.is_nil());
  // More elements than fields are refused.
  EXPECT_FALSE(wire_read<Sample>(R"(["a",1,null,1,1,true,"67e55044-10b1-426f-9247-bb680e5fe0c8",null,[],{},1,0])"));
}

TEST(WireRecord, UuidForms) {
  // Plain digits, braces and the urn prefix are three spellings of one UUID and give the same
  // hyphenated text.
  for (std::string_view text : {"67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->text(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // Both texts have the right length; one has an x in place of the first hyphen, the other ends in
  // g, which is not a hex digit.
  EXPECT_FALSE(Uuid::parse("67e55044x10b1-426f-9247-bb680e5fe0c8"));
  EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cg"));
}

TEST(WireRecord, NestingStopsAtTheHundredTwentyEighthLevel) {
  // An empty list 127 levels deep is the deepest accepted; the 128th opening bracket is the one
  // refused, hence column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(wire_parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto refused = wire_parse(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");
  std::string in_record = R"({"id":"a","count":1,"extra":)" + deep + "}";
  // Compares the first 24 characters, exactly the length of the phrase, because the record's text
  // before the list and its own brace shift the place.
  EXPECT_EQ(failure(in_record).substr(0, 24), "recursion limit exceeded");
}

TEST(WireRecord, LenientListOfTexts) {
  struct Case {
    std::string_view json;
    std::vector<std::string> texts;
  };
  // The string form trims its pieces, including no-break and ideographic spaces, and drops empty
  // ones. The array form keeps its elements as written, so " a " and "" both stay.
  const Case cases[] = {
      {R"("a, b,, c ,")", {"a", "b", "c"}},
      {R"("")", {}},
      {R"("   ")", {}},
      {"\"\xC2\xA0x\xE3\x80\x80, y\"", {"x", "y"}},
      {R"([" a ", ""])", {" a ", ""}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    Reader r;
    auto value = wire_parse(c.json);
    // Parsing must succeed first, so that what follows tests the list reader and not the syntax.
    ASSERT_TRUE(value);
    auto texts = json_string_list_lenient(r, *value);
    ASSERT_TRUE(texts) << c.json;
    EXPECT_EQ(*texts, c.texts) << c.json;
  }
  Reader r;
  // The reader is called directly here, so the message has no place yet; wire_read adds it, as the
  // refusal table shows.
  EXPECT_EQ(json_string_list_lenient(r, Json::parse("[1]")).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json_string_list_lenient(r, Json(5)).error().message,
            "invalid type: integer `5`, expected an array of strings, a comma-separated string, or null");
  // A missing list is empty.
  auto read = wire_read<Sample>(R"({"id":"a","count":1})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->tags.empty());
}

TEST(WireRecord, ListWithOneBadElementFailsWhole) {
  auto read = wire_read<std::vector<Sample>>(R"([{"id":"a","count":1},{"id":"b","count":"x"}])");
  ASSERT_FALSE(read);
  // The place is in the second element: the first record, bracket and comma take 22 bytes, and the
  // bad value starts 19 bytes further on, at column 41.
  EXPECT_EQ(read.error(), "invalid type: string \"x\", expected i32 at line 1 column 41");
}

TEST(WireRecord, RepeatedUnknownKeysAreRead) {
  // The duplicate rule covers fields in the table; a second id is refused above, while a second x
  // is skipped like the first.
  EXPECT_EQ(failure(R"({"id":"a","count":1,"x":1,"x":2})"), "read");
}

}  // namespace
}  // namespace tolvane::records
