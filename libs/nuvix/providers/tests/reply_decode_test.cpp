// Whole-reply decoders: tolerant of missing and mistyped members, exact
// about tool arguments, usage counts and stop reasons.
#include <gtest/gtest.h>

#include "nuvix_providers/anthropic.hpp"
#include "nuvix_providers/ollama.hpp"
#include "nuvix_providers/openai.hpp"

namespace {

using namespace nuvix_ai;
using namespace nuvix_providers;

// Feeds JSON text straight to each provider's whole-reply decoder, with no server involved, and
// compares the resulting records. Each test starts with one crowded reply that mixes valid,
// mistyped and missing members, then tries small inputs at the edges. The common rule is that
// valid JSON of the wrong shape still decodes to a reply with defaults, while text that is not
// JSON is an error.
TEST(NuvixAnthropicReply, Decodes) {
  auto r = anthropic_decode_reply(R"({"id":"m","content":[{"type":"tool_use","id":"t","name":"f","input":{"b":1,"a":2}},
      {"type":"tool_use","id":7},{"type":"unknown"},{"type":"text","text":"x"},3],"stop_reason":"stop_sequence","usage":null})");
  ASSERT_TRUE(r.has_value());
  // Of five entries, the unknown type and the bare number are dropped; two tool calls and the text
  // remain.
  ASSERT_EQ(r->content.size(), 3u);
  EXPECT_EQ(std::get<ToolUsePart>(r->content[0]).input, R"({"a":2,"b":1})");
  EXPECT_EQ(std::get<ToolUsePart>(r->content[1]).id, "");
  // A missing input becomes the JSON text "null" here, while the other two decoders give "{}".
  EXPECT_EQ(std::get<ToolUsePart>(r->content[1]).input, "null");
  EXPECT_EQ(r->stop_reason, StopReason::EndTurn);
  // A null usage still gives a record, filled with zeros; a reply that is not an object gives
  // none, as below.
  EXPECT_EQ(r->usage, AiUsage{});
  EXPECT_EQ(r->model, "");

  auto empty = anthropic_decode_reply("[1]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stop_reason, StopReason::Other);
  EXPECT_FALSE(empty->usage.has_value());

  auto bad = anthropic_decode_reply("not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("anthropic decode: ", 0), 0u);

  auto counts = anthropic_decode_reply(R"({"usage":{"input_tokens":4294967297,"output_tokens":-1,"cache_read_input_tokens":1.5}})");
  // Counts keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. Negative and fractional
  // numbers count as 0, so the total is 1.
  EXPECT_EQ(counts->usage, (AiUsage{1, 0, 1, 0, 0}));
}

TEST(NuvixOpenAiReply, Decodes) {
  auto r = openai_decode_reply(R"({"id":5,"choices":[{"message":{"content":"","tool_calls":[
      {"id":"a","function":{"name":"f","arguments":""}},{"id":"b","function":{"name":"g","arguments":{"x":1}}},
      {"id":"c"},7]},"finish_reason":"content_filter"},{"message":{"content":"ignored"}}],
      "usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, "");
  // Four calls and no text part, as the empty content adds none; the second choice is ignored.
  ASSERT_EQ(r->content.size(), 4u);
  EXPECT_EQ(std::get<ToolUsePart>(r->content[0]).input, "");
  // OpenAI sends arguments as a string, so an object in that place is replaced by "{}", while an
  // empty string above is kept.
  EXPECT_EQ(std::get<ToolUsePart>(r->content[1]).input, "{}");
  EXPECT_EQ(std::get<ToolUsePart>(r->content[2]).name, "");
  EXPECT_EQ(std::get<ToolUsePart>(r->content[3]).input, "{}");
  EXPECT_EQ(r->stop_reason, StopReason::ContentFilter);
  // Cached tokens are taken out of the input: 100 - 30 = 70. The total stays as reported.
  EXPECT_EQ(r->usage, (AiUsage{70, 20, 120, 30, 0}));

  // With 30 cached of 10 prompt tokens the subtraction stops at 0 instead of wrapping around.
  EXPECT_EQ(openai_usage(Json::parse(R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":30}})")).input_tokens, 0u);
  for (const char* body : {"[]", "null", "{}", R"({"choices":{"message":{"content":"x"}}})"}) {
    auto e = openai_decode_reply(body);
    ASSERT_TRUE(e.has_value()) << body;
    EXPECT_TRUE(e->content.empty()) << body;
    EXPECT_EQ(e->stop_reason, StopReason::Other) << body;
  }
  // Text after a complete value makes the whole body invalid.
  EXPECT_FALSE(openai_decode_reply("{} x").has_value());
}

TEST(NuvixOllamaReply, Decodes) {
  auto r = ollama_decode_reply(R"({"model":"","message":{"thinking":"T","content":"C","tool_calls":[
      {"function":{"name":"f","arguments":{"y":1,"x":2}}},{"id":"","function":{"arguments":"{\"a\":1}"}},
      {"function":{"name":"g","arguments":null}},{"function":{}},5]},"prompt_eval_count":12,"eval_count":30})", "m1");
  ASSERT_TRUE(r.has_value());
  // An empty model name was given and is kept; the fallback "m1" is used only when the member is
  // missing.
  EXPECT_EQ(r->model, "");
  EXPECT_EQ(r->id.size(), 36u);
  // One thinking part, one text part and five calls, since even the bare number 5 counts as a
  // call.
  ASSERT_EQ(r->content.size(), 7u);
  EXPECT_EQ(std::get<ThinkingPart>(r->content[0]).text, "T");
  EXPECT_EQ(std::get<TextPart>(r->content[1]).text, "C");
  const auto calls = tool_use_parts(r->content);
  EXPECT_EQ(calls[0].input, R"({"x":2,"y":1})");
  EXPECT_EQ(calls[0].id.size(), 36u);
  EXPECT_EQ(calls[1].id, "");
  // Arguments sent as a string are written out as a JSON string, with quotes and escapes, and not
  // unpacked.
  EXPECT_EQ(calls[1].input, R"("{\"a\":1}")");
  EXPECT_EQ(calls[2].input, "null");
  EXPECT_EQ(calls[3].input, "{}");
  EXPECT_EQ(calls[4].input, "{}");
  EXPECT_NE(calls[0].id, calls[4].id);
  EXPECT_EQ(r->usage, (AiUsage{12, 30, 42, 0, 0}));
  // The reply gives no reason, so the presence of tool calls decides; without them it is EndTurn,
  // as below.
  EXPECT_EQ(r->stop_reason, StopReason::ToolUse);

  auto plain = ollama_decode_reply("null", "m1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->model, "m1");
  EXPECT_EQ(plain->usage, AiUsage{});
  EXPECT_EQ(plain->stop_reason, StopReason::EndTurn);

  EXPECT_EQ(ollama_decode_reply(R"({"done_reason":"length","message":{"content":"x"}})", "m")->stop_reason,
            StopReason::MaxTokens);

  // Pins the nesting limit: 127 levels are accepted, 128 are refused as a decode error.
  std::string deep127(127, '['), deep128(128, '[');
  deep127 += std::string(127, ']');
  deep128 += std::string(128, ']');
  EXPECT_TRUE(ollama_decode_reply(deep127, "m").has_value());
  auto too_deep = ollama_decode_reply(deep128, "m");
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message.rfind("ollama decode: ", 0), 0u);
}

}  // namespace
