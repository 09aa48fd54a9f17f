// The kernel's JSON reader (positions of every error, the depth cap, the
// surrogate rules, the typed field readers) and the run record read with it.
#include <gtest/gtest.h>

#include <cmath>

#include <tazuri_kernel/agent_runs.hpp>
#include <tazuri_kernel/json.hpp>

namespace {

using namespace tazuri_kernel;

// Positions count bytes from 0. A missing piece is reported where it was expected, so "[1,]"
// points at the bracket in byte 3, but a misspelt word such as "tru" is reported where it starts.
// In "01" the zero is already a whole number, and the 1 is left over as text after the document.
TEST(Json, ErrorPositions) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the document ended early at byte 0"},
      {"   ", "the document ended early at byte 3"},
      {"{} x", "text after the end of the document at byte 3"},
      {"[1,]", "not a JSON value at byte 3"},
      {"[1 2]", "expected , or ] at byte 3"},
      {"{\"a\" 1}", "expected : at byte 5"},
      {"{\"a\":1,}", "expected a quoted key at byte 7"},
      {"{\"a\":1,", "expected a quoted key at byte 7"},
      {"{\"a\":1 \"b\":2}", "expected , or } at byte 7"},
      {"01", "text after the end of the document at byte 1"},
      {"-", "a number needs digits at byte 1"},
      {"1.", "a fraction needs digits at byte 2"},
      {"1e+", "an exponent needs digits at byte 3"},
      {"tru", "not a JSON value at byte 0"},
      {"\"ab", "a string never ended at byte 3"},
      {"\"a\tb\"", "a raw control character inside a string at byte 2"},
      {"\"\\x\"", "an unknown escape at byte 3"},
      {"\"\\u12\"", "a \\u escape needs four digits at byte 3"},
      {"'a'", "not a JSON value at byte 0"},
  };
  for (const auto& [doc, message] : cases) {
    auto parsed = json_parse_document(doc);
    // The next line reads the error, which exists only if the parse failed.
    ASSERT_FALSE(parsed) << doc;
    EXPECT_EQ(parsed.error(), message) << doc;
  }
  EXPECT_EQ(json_parse_document("  {} ")->kind, JsonValue::Kind::Object);
  // 64 levels is the deepest nesting accepted; the 65th opening bracket sits at byte 64, and that
  // is the position reported.
  EXPECT_TRUE(json_parse_document(std::string(64, '[') + std::string(64, ']')));
  EXPECT_EQ(json_parse_document(std::string(65, '[') + std::string(65, ']')).error(), "nested too deeply at byte 64");
  // None of these brackets is closed, but the depth cap is met first, so the error is not about
  // the document ending early.
  EXPECT_EQ(json_parse_document(std::string(100000, '[')).error(), "nested too deeply at byte 64");
}

TEST(Json, NumbersTextsAndSurrogates) {
  // 2^53 + 1 has no exact double and rounds to the even neighbour, 2^53.
  EXPECT_EQ(json_parse_document("9007199254740993")->number, 9007199254740992.0);
  // A number too large for a double becomes infinity instead of an error, and one too small
  // becomes zero, so range checks are left to the field readers.
  EXPECT_EQ(json_parse_document("1e400")->number, INFINITY);
  EXPECT_EQ(json_parse_document("-1e400")->number, -INFINITY);
  EXPECT_EQ(json_parse_document("1e-400")->number, 0.0);
  EXPECT_EQ(json_parse_document("\"\\u00e9\"")->text, "\xc3\xa9");
  // The pair joins into one character: 0xD83D gives 0x3D << 10, 0xDE00 gives 0x200, and adding
  // 0x10000 makes U+1F600, four bytes in UTF-8.
  EXPECT_EQ(json_parse_document("\"\\ud83d\\ude00\"")->text, "\xf0\x9f\x98\x80");
  // Half a pair on its own does not fail the parse; it turns into U+FFFD.
  EXPECT_EQ(json_parse_document("\"\\ud83d\"")->text, "\xef\xbf\xbd");
  EXPECT_EQ(json_parse_document("\"\\ud83dx\"")->text, "\xef\xbf\xbdx");
  EXPECT_EQ(json_parse_document("\"\\ude00\"")->text, "\xef\xbf\xbd");
  // The second escape is not the other half of a pair, so it must be kept as its own character and
  // not swallowed. The expected text is in two literals because \xbd followed directly by A would
  // be read as one longer hex escape.
  EXPECT_EQ(json_parse_document("\"\\ud83d\\u0041\"")->text, "\xef\xbf\xbd" "A");

  auto dup = json_parse_document("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(dup);
  // Both copies of the key stay in the object, and json_field returns the first.
  EXPECT_EQ(dup->object.size(), 2u);
  EXPECT_EQ(json_field(*dup, "a")->number, 1.0);
}

// A missing count reads as 0, but a null one is refused; a null text reads as empty.
TEST(Json, FieldReaders) {
  auto doc = json_parse_document(
      R"({"one":1.0,"mz":-0.0,"big":9007199254740993,"half":1.5,"neg":-1,"over":9007199254740994,"nul":null,"t":-5,"abc":"abc","e":"é","n":3})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*json_field_count(*doc, "one"), 1u);
  EXPECT_EQ(*json_field_count(*doc, "mz"), 0u);
  // The document says 2^53 + 1, which parsing has already rounded to 2^53, the largest count
  // accepted. The "over" value, 2^53 + 2, is an exact double and so is refused.
  EXPECT_EQ(*json_field_count(*doc, "big"), 9007199254740992u);
  for (const char* key : {"half", "neg", "over", "nul", "abc"}) {
    EXPECT_EQ(json_field_count(*doc, key).error(), "`" + std::string(key) + "` is not a count");
  }
  EXPECT_EQ(*json_field_count(*doc, "absent"), 0u);
  // A time must be whole like a count, but it may be negative.
  EXPECT_EQ(*json_field_time(*doc, "t"), -5);
  EXPECT_EQ(json_field_time(*doc, "half").error(), "`half` is not a time");
  EXPECT_EQ(*json_field_text(*doc, "abc", 3), "abc");
  EXPECT_EQ(json_field_text(*doc, "abc", 2).error(), "`abc` is too long");
  // The limit is in bytes: this single character takes two in UTF-8.
  EXPECT_EQ(json_field_text(*doc, "e", 1).error(), "`e` is too long");
  EXPECT_EQ(*json_field_text(*doc, "nul", 1), "");
  EXPECT_EQ(json_field_text(*doc, "n", 10).error(), "`n` is not text");
}

// Builds a run record that reads cleanly, with room for extra fields at the end. The order is a
// parameter of its own because a second one added later would lose to the first.
std::string record(std::string_view extra, std::string_view order = R"("order":"5")") {
  return R"({"schema":1,"id":"r0123456789ab","state":"running","as":"agent","name":"scout","cwd":"/w","home":"/h",)" +
         std::string(order) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(RunRecord, Table) {
  const std::string id = "r0123456789ab";
  auto good = agent_run_from_json(record(""), id);
  ASSERT_TRUE(good) << good.error();
  // The record has no max_steps, so the missing count of 0 is raised to the minimum of 1.
  EXPECT_EQ(good->max_steps, 1u);
  EXPECT_EQ(good->order, 5u);
  // The order has to be digits inside quotes, as a bare 5 is refused, and 18446744073709551616 is
  // 2^64, one more than fits. An id of 14 bytes is already too long.
  const std::pair<std::string, std::string> refusals[] = {
      {record("", R"("x":1)"), "`order` is not a count"},
      {record("", R"("order":5)"), "`order` is not a count"},
      {record("", R"("order":"18446744073709551616")"), "`order` is not a count"},
      {R"({"schema":1,"id":"r0123456789abc"})", "`id` is too long"},
      {R"({"schema":1,"id":"r0123456789AB"})", "its id is not the directory it is in"},
      {R"({"schema":2})", "not a record this system writes"},
      {R"({"schema":"1"})", "not a record this system writes"},
      {R"([1])", "not a record this system writes"},
      {R"({"schema":1 "id":1})", "not JSON (expected , or } at byte 12)"},
      {record(R"("tools":"shell")"), "`tools` is not a list"},
      {record(R"("tools":null)"), "`tools` is not a list"},
      {record(R"("tools":["shell","rm"])"), "it names a tool there is no such thing as"},
      {record(R"("native":null)"), "`native` is not true or false"},
      {record(R"("steps":5000000000)"), "`steps` is out of range"},
  };
  for (const auto& [text, message] : refusals) {
    // For the uppercase id the same uppercase text is passed as the directory. The two match and
    // the record is still refused, so the form of the id is checked as well as its equality.
    auto r = agent_run_from_json(text, text.find("r0123456789AB") != std::string::npos ? "r0123456789AB" : id);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  // The first pair wins, so fields placed before the record's own override it.
  const auto with = [&](std::string_view fields) { return agent_run_from_json("{" + std::string(fields) + "," + record("").substr(1), id); };
  // The state must match exactly, with no trimming or change of case, unlike `as` and the name
  // below.
  EXPECT_EQ(with(R"("state":"Running")").error(), "its state is not one a run has");
  EXPECT_EQ(with(R"("state":"running ")").error(), "its state is not one a run has");
  EXPECT_EQ(with(R"("as":" Owner ")")->as, RunAs::Owner);
  EXPECT_EQ(with(R"("as":"owners")").error(), "its `as` is not owner or agent");
  EXPECT_EQ(with(R"("name":" Scout_7 ")")->name, "scout_7");
  EXPECT_EQ(with(R"("name":"-scout")").error(), "its name is not an agent's name");
  EXPECT_EQ(with(R"("name":"")").error(), "its name is not an agent's name");
  EXPECT_EQ(with(R"("cwd":"work")").error(), "its directories are not absolute paths");
  // Seven tools are listed and six come back. The repeat of shell is kept, and reading stops after
  // six entries, so the unknown rm in seventh place is not reached; in second place it is refused
  // above.
  EXPECT_EQ(with(R"("tools":["shell","shell","read_file","list_dir","edit_file","write_file","rm"])")->tools.size(), 6u);
  // 2^64 - 1 survives exactly because it is read from text; as a JSON number it would have been
  // rounded to a double.
  EXPECT_EQ(with(R"("order":"18446744073709551615")")->order, UINT64_MAX);
  EXPECT_EQ(with(R"("max_steps":0)")->max_steps, 1u);
  // Limits outside their range are pulled to the nearest end instead of refused: 1000 steps become
  // 200, and 100000 minutes become 1440.
  EXPECT_EQ(with(R"("max_steps":1000)")->max_steps, 200u);
  EXPECT_EQ(with(R"("max_minutes":100000)")->max_minutes, 1440u);
  // Held at 2^32 - 1, whereas a `steps` value of the same size is refused as out of range.
  EXPECT_EQ(with(R"("resumes":5000000000)")->resumes, 4294967295u);
  EXPECT_EQ(with(R"("next_seq":0)")->next_seq, 1u);
}

}  // namespace
