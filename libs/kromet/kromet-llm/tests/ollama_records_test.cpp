// Reading Ollama's replies: strict types, object or array form, duplicate
// keys, and the parameter size key.
#include "kromet/ollama.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using nlohmann::json;

// A reply may be an object or an array whose places stand for message, done_reason, eval_count and
// total_duration. An array of five is refused.
TEST(ChatResponseReading, Table) {
  struct Case {
    const char* body;
    bool ok;
    ChatResponse expected;
  };
  // null is fine for the optional members but not for content. eval_count must be a whole number
  // that fits 32 bits: 4294967295 passes, while 4294967296, -1 and 12.0 fail.
  const Case cases[] = {
      {R"({"message":{"content":"hi","role":"assistant"},"model":"m"})", true, {{"hi", {}}, {}, {}, {}}},
      {R"({"message":{}})", true, {}},
      {R"({"message":["hi","th"],"done_reason":null,"eval_count":0,"total_duration":1500000000})", true,
       {{"hi", "th"}, {}, 0u, 1500000000u}},
      {R"([{"content":"x"},"stop",4294967295])", true, {{"x", {}}, "stop", 4294967295u, {}}},
      {R"({"message":{"content":null}})", false, {}},
      {R"({"done":true})", false, {}},
      {R"({"message":{"content":"x"},"eval_count":4294967296})", false, {}},
      {R"({"message":{"content":"x"},"eval_count":-1})", false, {}},
      {R"({"message":{"content":"x"},"eval_count":12.0})", false, {}},
      {R"({"message":{"content":"x"},"done_reason":5})", false, {}},
      {R"([{"content":"x"},null,null,null,null])", false, {}},
      {R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    auto r = read_chat_response(json::parse(c.body));
    // ASSERT and not EXPECT, so that *r below is never read from a failed result.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << c.body;
    }
  }
  // A key given twice in the parsed body keeps its last value.
  auto dup = read_chat_response(json::parse(R"({"message":{"content":"a"},"message":{"content":"b"}})"));
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->message.content, "b");
  // The error must name the missing field, because its text is what a user gets to see.
  EXPECT_NE(read_chat_response(json::parse("{}")).error().message.find("`message`"), std::string::npos);
}

// This reader works on the raw text and is stricter than the chat reader: a repeated key, which
// there keeps its last value, is an error here.
TEST(TagsResponseReading, Table) {
  EXPECT_EQ(read_tags_response(" {} \n")->models.size(), 0u);
  auto ok = read_tags_response(R"({"models":[["a",["gguf","8B"],["vision"]],{"name":"b","x":1}]})");
  ASSERT_TRUE(ok.has_value());
  // Models and their details also come in array form, read by position: name, details,
  // capabilities.
  EXPECT_EQ(ok->models[0], (TagModel{"a", {"gguf", "8B"}, {"vision"}}));
  EXPECT_EQ(ok->models[1], (TagModel{"b", {}, {}}));
  // In order: no name, null details, a key given twice, text after the end, null capabilities, and
  // an empty body.
  const char* bad[] = {
      R"({"models":[{"details":{}}]})",            R"({"models":[{"name":"a","details":null}]})",
      R"({"models":[{"name":"a","name":"b"}]})",   R"({"models":[]} x)",
      R"({"models":[{"name":"a","capabilities":null}]})", "",
  };
  for (const char* b : bad) EXPECT_FALSE(read_tags_response(b).has_value()) << b;
  auto syntax = read_tags_response("{\n  \"models\": [,]}");
  ASSERT_FALSE(syntax.has_value());
  // Lines count from 1, and the stray comma stands on the second.
  EXPECT_EQ(syntax.error().line, 2u);
}

TEST(ShowAndVersionReading, Table) {
  // Entries that are not strings are skipped without failing the rest; a value of the wrong shape,
  // as in the next two checks, gives an empty list.
  EXPECT_EQ(read_show_capabilities(json::parse(R"({"capabilities":["completion",3,"vision"]})")),
            (std::vector<std::string>{"completion", "vision"}));
  EXPECT_TRUE(read_show_capabilities(json::parse(R"({"capabilities":"vision"})")).empty());
  EXPECT_TRUE(read_show_capabilities(json::parse("[1]")).empty());
  EXPECT_EQ(*read_version(R"( {"version":"0.6.2"} )"), "0.6.2");
  EXPECT_EQ(*read_version(R"({"version":0.5})"), "unknown");
  EXPECT_EQ(*read_version(R"("0.5")"), "unknown");
  // Two values in a row are not one JSON document, so this is an error and not "unknown".
  EXPECT_FALSE(read_version("0.5 0.6").has_value());
  EXPECT_FALSE(read_version("<html>").has_value());
}

// The key counts millions of parameters, cut to a whole number: 7.6B gives 7600 and 494.03M gives
// 494. A bare number is read as billions, so 8 gives 8000. Text that cannot be read, such as "7b"
// with its small letter, gets the maximum and sorts behind the known sizes. Values too large also
// end at the maximum; negative ones and nan end at 0.
TEST(ParameterSizeKey, Table) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"7.6B", 7600}, {"494.03M", 494}, {"8", 8000},  {"", kMax},      {"7b", kMax},   {" 70B ", 70000},
      {"-3B", 0},     {"nan", 0},       {"inf", kMax}, {"1e30B", kMax}, {"+2M", 2},     {"0x10", kMax},
      {"1,5B", kMax}, {"+-1B", kMax},   {"1e-400", 0},
  };
  for (auto [text, key] : cases) EXPECT_EQ(parameter_size_key(TagModel{"m", {"", text}, {}}), key) << text;
}

// Outer blanks are trimmed but case counts: " length\n" is Length, while "Length" falls to Other
// and keeps its text. No reason, or an empty one, means Stop.
TEST(StopReasonFromDone, Table) {
  using K = StopReason::Kind;
  const std::pair<std::optional<std::string>, StopReason> cases[] = {
      {std::nullopt, {K::Stop, ""}}, {"", {K::Stop, ""}},          {"stop", {K::Stop, ""}},
      {"end_turn", {K::Stop, ""}},   {" length\n", {K::Length, ""}}, {"max_tokens", {K::Length, ""}},
      {"Length", {K::Other, "Length"}}, {"content_filter", {K::Refusal, ""}}, {" load ", {K::Other, "load"}},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(stop_reason_from_done(text), reason) << text.value_or("-");
}

TEST(ForgeErrors, TextForms) {
  const std::pair<ForgeError, std::string> cases[] = {
      {Unreachable{"http://h/api/chat", "ollama", {"refused", false, true}},
       "cannot reach ollama at http://h/api/chat: refused\n  \u2192 is it running? try `ollama serve`"},
      {ModelMissing{"m:7b"}, "model `m:7b` is not available\n  \u2192 pull it with `ollama pull m:7b`, or pick another with --model"},
      {Rejected{"ollama", "no"}, "ollama rejected the request: no"},
      {BadReply{"x"}, "the backend returned something that isn't a chat reply: x"},
      {BudgetExhausted{"m", 4096},
       "`m` ran out of its 4096-token budget before finishing a reply, twice\n  \u2192 raise max_tokens, or lower the model's reasoning effort"},
      {Transfer{{"broken pipe", false, false}}, "broken pipe"},
      {Json{"bad", 0, 0}, "bad"},
      {Json{"bad", 3, 7}, "bad at line 3 column 7"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(forge_error_text(error), text);
}

// For Rejected the message decides, whatever its case and wherever the words stand: "5031" passes
// though it merely begins with 503. ModelMissing, BadReply and Json stay final even with "503" as
// their text. Transfer goes by its two flags, either of which is enough, and Unreachable is
// transient with both unset.
TEST(ForgeErrors, RetryClassification) {
  const std::pair<ForgeError, bool> cases[] = {
      {Rejected{"o", "RATE LIMIT reached"}, true},
      {Rejected{"o", "code 5031"}, true},
      {Rejected{"o", "Throttled"}, true},
      {Rejected{"o", "model requires more system memory than is available"}, false},
      {Rejected{"o", ""}, false},
      {Rejected{"o", "\u00c9TIMEOUT"}, true},
      {Unreachable{"u", "o", {"x", false, false}}, true},
      {ModelMissing{"503"}, false},
      {BadReply{"503"}, false},
      {BudgetExhausted{"m", 1}, false},
      {Transfer{{"t", true, false}}, true},
      {Transfer{{"c", false, true}}, true},
      {Transfer{{"cannot decode", false, false}}, false},
      {Json{"503", 0, 0}, false},
  };
  for (const auto& [error, transient] : cases)
    EXPECT_EQ(is_transient_error(error), transient) << forge_error_text(error);
}

}  // namespace
}  // namespace kromet
