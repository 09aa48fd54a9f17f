// The request bodies of the three providers: defaults, options, messages,
// images, tools, cache markers and thinking, as exact JSON.
#include <gtest/gtest.h>

#include "nuvix_providers/anthropic.hpp"
#include "nuvix_providers/ollama.hpp"
#include "nuvix_providers/openai.hpp"

namespace {

using namespace nuvix_ai;
using namespace nuvix_providers;

// Fills AiRequest values by hand, has each provider's builder turn them into JSON, and compares
// the whole body or picked keys with the expected value. The Anthropic and OpenAI builders take a
// provider, made new for each call by the helpers below, while the Ollama builder takes the model
// name directly. Nothing is sent in these tests: the client exists because the two constructors
// ask for one. The last test leaves bodies aside and checks how the Ollama provider settles its
// base URL.
std::shared_ptr<HttpClient> no_client() { return std::make_shared<HttpClient>(); }

// The requests below name no model, so "claude-d" is what the body falls back to.
AnthropicProvider anthropic() { return AnthropicProvider(ProviderConfig("claude-d", ApiKey{"k"}), "https://x", no_client()); }
OpenAiProvider openai() { return OpenAiProvider(ProviderConfig("gpt-d", ApiKey{"k"}), "https://x", no_client()); }

// Returned by value, so a test can set cache_control or strict on its own copy without touching
// another test.
ToolDefinition weather_tool() {
  ToolDefinition t;
  t.name = "get_weather";
  t.description = "weather";
  t.input_schema.properties["city"] = PropertySchema{"string"};
  t.input_schema.required = {"city"};
  return t;
}

TEST(NuvixAnthropicBody, DefaultsAndMessages) {
  AiRequest r;
  // System messages leave the message list wherever they stand: "one" and "two", on either side of
  // the user turn, are joined with a line end into the top-level "system".
  r.messages.push_back(AiMessage::system("one"));
  r.messages.push_back(AiMessage::user("hi"));
  r.messages.push_back(AiMessage::system("two"));
  // Tool input is held as text and parsed for the body. "not json" falls back to {}, while "[1,2]"
  // parses and stays an array although it is no object. The parts keep their order, with the
  // thinking between the two calls.
  r.messages.push_back(AiMessage::assistant({TextPart{"t"}, ToolUsePart{"id1", "f", "not json"}, ThinkingPart{"th"},
                                             ToolUsePart{"id2", "g", "[1,2]"}}));
  // Each tool result becomes a user message of its own, and "is_error" appears just for the failed
  // one.
  r.messages.push_back(AiMessage::tool("id1", "out"));
  r.messages.push_back(AiMessage::tool("id2", "bad", true));
  r.messages.push_back(AiMessage::user_parts({ImageUrlPart{"https://i/p.png"}}));
  // JSON has no NaN: the key stays in the body with null as its value instead of being left out.
  r.temperature = std::numeric_limits<double>::quiet_NaN();
  const Json body = anthropic_request_body(anthropic(), r, false);
  const Json expected = Json::parse(R"({
    "max_tokens": 4096, "model": "claude-d", "temperature": null, "system": "one\ntwo",
    "messages": [
      {"role": "user", "content": [{"type": "text", "text": "hi"}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "t"},
        {"type": "tool_use", "id": "id1", "name": "f", "input": {}},
        {"type": "thinking", "thinking": "th"},
        {"type": "tool_use", "id": "id2", "name": "g", "input": [1, 2]}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "id1", "content": "out"}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "id2", "content": "bad", "is_error": true}]},
      {"role": "user", "content": [{"type": "image", "source": {"type": "url", "url": "https://i/p.png"}}]}]})");
  EXPECT_EQ(body, expected);
  // Comparing objects ignores key order, so the start of the text is checked too: "max_tokens" is
  // followed by "messages", not by "model" as in the literal above.
  EXPECT_EQ(body.dump().substr(0, 30), R"({"max_tokens":4096,"messages":)");
  // A thinking part in the history does not ask for a beta; the enableThinking option in the next
  // test does.
  EXPECT_TRUE(anthropic_betas(r).empty());
}

TEST(NuvixAnthropicBody, CacheMarkersThinkingAndTools) {
  AiRequest r;
  r.messages.push_back(AiMessage::system("a"));
  // One marked system message is enough to turn "system" from a joined string into a list of text
  // blocks, in which the unmarked "a" carries no marker.
  r.messages.push_back(with_cache_control(AiMessage::system("b"), CacheControl::Ephemeral));
  r.messages.push_back(with_cache_control(AiMessage::user("u"), CacheControl::OneHour));
  r.tools.push_back(weather_tool());
  r.tools.back().cache_control = CacheControl::Ephemeral;
  // The budget counts when it is an integer: 2048.0 is a floating-point number, so the body gets
  // 10000 instead.
  r.options = Json{{"enableThinking", true}, {"thinkingBudgetTokens", 2048.0}};
  // An empty list is not the same as an unset one: it is sent as [], while the first test's body
  // has no such key.
  r.stop_sequences = std::vector<std::string>{};
  r.top_k = 5;
  const Json body = anthropic_request_body(anthropic(), r, true);
  EXPECT_EQ(body["system"], Json::parse(R"([{"type":"text","text":"a"},
      {"type":"text","text":"b","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], Json::parse(R"({"type":"ephemeral","ttl":"1h"})"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"enabled","budget_tokens":10000})"));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stop_sequences"], Json::array());
  EXPECT_EQ(body["top_k"], 5);
  EXPECT_EQ(body["tools"][0], Json::parse(R"({"name":"get_weather","description":"weather","cache_control":{"type":"ephemeral"},
      "input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}})"));
  // The betas are worked out from the request apart from the body, and their order is part of the
  // check.
  EXPECT_EQ(anthropic_betas(r), (std::vector<std::string>{"interleaved-thinking-2025-05-14", "extended-cache-ttl-2025-04-11"}));
  // The budget is a proper integer here, so it is the flag's type that decides: the string "true"
  // does not switch thinking on.
  r.options = Json{{"enableThinking", "true"}, {"thinkingBudgetTokens", 2048}};
  EXPECT_FALSE(anthropic_request_body(anthropic(), r, false).contains("thinking"));
  // An integer budget is passed on as it is, with no lower bound applied.
  r.options = Json{{"enableThinking", true}, {"thinkingBudgetTokens", -5}};
  EXPECT_EQ(anthropic_request_body(anthropic(), r, false)["thinking"]["budget_tokens"], -5);
}

TEST(NuvixOpenAiBody, MessagesOptionsAndStreamFlag) {
  AiRequest r;
  r.messages.push_back(AiMessage::system("sys"));
  // ImagePart holds raw bytes: "abc" is encoded to "YWJj" and put in a data URL with its media
  // type.
  r.messages.push_back(AiMessage::user_parts({TextPart{"look"}, ImagePart{"abc", "image/jpeg"}}));
  r.messages.push_back(AiMessage::user("plain"));
  // With tool calls and no text the "content" key is absent. The arguments stay a string, and the
  // space after the colon survives because they are not parsed and written again.
  r.messages.push_back(AiMessage::assistant({ToolUsePart{"c1", "f", "{\"a\": 1}"}}));
  r.messages.push_back(AiMessage::assistant({TextPart{"so"}, ToolUsePart{"c2", "g", ""}}));
  r.messages.push_back(AiMessage::tool("c1", "r"));
  // Option names change from camel case to snake case, but values keep their type, so the seed
  // stays the string "7". A string responseFormat is wrapped as {"type": ...}.
  r.options = Json{{"seed", "7"}, {"responseFormat", "json_object"}, {"frequencyPenalty", 0.5}};
  r.tools.push_back(weather_tool());
  r.tools.back().strict = true;
  const Json body = openai_request_body(openai(), r, false);
  EXPECT_FALSE(body.contains("temperature"));  // the configured default is not sent
  // A plain request leaves the key out rather than sending false, unlike the Ollama body below.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_EQ(body["seed"], "7");
  EXPECT_EQ(body["response_format"], Json::parse(R"({"type":"json_object"})"));
  EXPECT_EQ(body["frequency_penalty"], 0.5);
  const Json& m = body["messages"];
  EXPECT_EQ(m[0], Json::parse(R"({"role":"system","content":"sys"})"));
  EXPECT_EQ(m[1]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(m[2]["content"], "plain");
  EXPECT_FALSE(m[3].contains("content"));
  EXPECT_EQ(m[3]["tool_calls"][0]["function"]["arguments"], "{\"a\": 1}");
  EXPECT_EQ(m[4]["content"], "so");
  EXPECT_EQ(m[5], Json::parse(R"({"role":"tool","tool_call_id":"c1","content":"r"})"));
  EXPECT_EQ(body["tools"][0]["function"]["strict"], true);
  const Json streamed = openai_request_body(openai(), r, true);
  EXPECT_EQ(streamed["stream"], true);
  EXPECT_EQ(streamed["stream_options"], Json::parse(R"({"include_usage":true})"));
  // An empty object is not passed through as a format; the key is dropped.
  r.options = Json{{"responseFormat", Json::object()}};
  EXPECT_FALSE(openai_request_body(openai(), r, false).contains("response_format"));
}

TEST(NuvixOpenAiBody, PromptCachingMarksTheLastFourMarkedMessages) {
  AiRequest r;
  for (int i = 0; i < 6; ++i) r.messages.push_back(with_cache_control(AiMessage::user("m" + std::to_string(i)), CacheControl::Ephemeral));
  // The seventh marked message, at index 6. It uses up one of the four places although it has no
  // content to carry a marker, so the places go to 3, 4, 5 and 6, and "m2" stays a plain string.
  r.messages.push_back(with_cache_control(AiMessage::assistant({ToolUsePart{"c", "f", "{}"}}), CacheControl::OneHour));
  r.options = Json{{"promptCaching", true}};
  // Copied out by value, since the body is a temporary that is gone after this statement.
  const Json m = openai_request_body(openai(), r, false)["messages"];
  EXPECT_EQ(m[0]["content"], "m0");
  EXPECT_EQ(m[2]["content"], "m2");
  EXPECT_EQ(m[3]["content"], Json::parse(R"([{"type":"text","text":"m3","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_FALSE(m[6].contains("content"));  // tool calls only: nothing to mark
  // Without the option the markers on the messages have no effect.
  r.options.reset();
  EXPECT_EQ(openai_request_body(openai(), r, false)["messages"][5]["content"], "m5");
}

TEST(NuvixOllamaBody, OptionsImagesAndToolCalls) {
  AiRequest r;
  // Ollama takes images as base64 data, so the URL image is left out; the next message, with
  // nothing but a URL, gets no "images" key.
  r.messages.push_back(AiMessage::user_parts({TextPart{"see"}, ImagePart{"abc", "image/png"}, ImageUrlPart{"u"}}));
  r.messages.push_back(AiMessage::user_parts({ImageUrlPart{"u"}}));
  // Spaces around the JSON do no harm, but text after it does not parse, and the arguments become
  // {}.
  r.messages.push_back(AiMessage::assistant({ToolUsePart{"c", "f", " {\"x\":1} "}, ToolUsePart{"d", "g", "{} extra"}}));
  r.messages.push_back(AiMessage::tool("c", "res"));
  r.max_tokens = 512;
  // numPredict wins over max_tokens (1024, not 512) and numCtx over num_ctx (4096, not 8192).
  // "think" goes to the top level of the body, not into "options".
  r.options = Json{{"numPredict", 1024}, {"num_ctx", 8192}, {"numCtx", 4096}, {"think", "high"}};
  const Json body = ollama_chat_body("llama-d", r, false);
  EXPECT_EQ(body["model"], "llama-d");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["options"], Json::parse(R"({"num_predict":1024,"num_ctx":4096})"));
  EXPECT_EQ(body["think"], "high");
  EXPECT_EQ(body["messages"][0]["images"], Json::array({"YWJj"}));
  EXPECT_FALSE(body["messages"][1].contains("images"));
  // Unlike the OpenAI body, a message of tool calls alone keeps an empty "content".
  EXPECT_EQ(body["messages"][2]["content"], "");
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["arguments"], Json::parse(R"({"x":1})"));
  EXPECT_EQ(body["messages"][2]["tool_calls"][1]["function"]["arguments"], Json::object());
  EXPECT_EQ(body["messages"][3], Json::parse(R"({"role":"tool","content":"res"})"));
  AiRequest bare;
  EXPECT_FALSE(ollama_chat_body("m", bare, true).contains("options"));
  EXPECT_EQ(ollama_chat_body("m", bare, true)["stream"], true);
}

TEST(NuvixOllamaBody, BaseUrlLosesTrailingSlashes) {
  // The default address stands in for an unset URL, not for an empty one: "///" loses its slashes
  // and stays "".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "http://localhost:11434"},
      {"http://h:1//", "http://h:1"},
      {"///", ""},
  };
  for (const auto& [configured, expected] : cases) {
    ProviderConfig config("m", NoCredentials{});
    config.base_url = configured;
    auto p = ollama_provider_new(config);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->base_url(), expected);
  }
}

}  // namespace
