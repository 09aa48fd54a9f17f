// A role's request as each provider kind receives it (cache marks, the
// temperature rule, the thinking budget, the Ollama context size), the
// reading of replies, and whole calls through the fake model service on
// 127.0.0.1.
#include "ai/role_request.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <testkit/script_server.hpp>
#include <testkit/testkit.hpp>

#include "ai/model_handle.hpp"

namespace tolvane::ai {
namespace {

using nuvix_ai::Json;

// The system message carries a cache mark and the user message does not, so tests can see both
// outcomes. 0.25 is exact in binary, which lets the tests compare it with == even after it has
// passed through JSON. max_tokens is left alone, which means no limit.
RoleRequest two_messages(std::string model) {
  RoleRequest request;
  request.model = std::move(model);
  request.messages = {{.text = "be brief", .cache = true, .role = MessageRole::System},
                      {.text = "hello", .cache = false, .role = MessageRole::User}};
  request.temperature = 0.25f;
  return request;
}

// Keeps an unset variable (nullptr) apart from one that is set but empty ("").
std::optional<std::string> value_of(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(RoleRequestConvert, MessagesModelTemperatureAndLimit) {
  auto request = two_messages("gpt-4o");
  request.messages.push_back({.text = "hi", .cache = true, .role = MessageRole::Assistant});
  auto converted = role_request_convert(request, ProviderKind::OpenAI);
  ASSERT_EQ(converted.messages.size(), 3u);
  EXPECT_EQ(converted.messages[0].role, nuvix_ai::MessageRole::System);
  EXPECT_EQ(converted.messages[1].role, nuvix_ai::MessageRole::User);
  EXPECT_EQ(converted.messages[2].role, nuvix_ai::MessageRole::Assistant);
  EXPECT_EQ(nuvix_ai::message_text(converted.messages[1]), "hello");
  // A cache mark becomes an option on the message itself; an unmarked message gets an empty object
  // rather than null.
  EXPECT_EQ(converted.messages[0].options, Json::parse(R"({"cacheControl": {"type": "ephemeral"}})"));
  EXPECT_EQ(converted.messages[1].options, Json::object());
  EXPECT_EQ(nuvix_ai::message_cache_control(converted.messages[2]), nuvix_ai::CacheControl::Ephemeral);
  EXPECT_EQ(converted.model, "gpt-4o");
  EXPECT_EQ(converted.temperature, 0.25f);
  EXPECT_FALSE(converted.max_tokens) << "0 sends no limit";
  EXPECT_FALSE(converted.options) << "OpenAI takes no options";

  request.max_tokens = 300;
  EXPECT_EQ(role_request_convert(request, ProviderKind::OpenAI).max_tokens, 300u);
  // These names lose the temperature even though the request sets 0.25. A region prefix, capitals,
  // or a dot in place of the dash in the version make no difference.
  for (const char* refuses : {"claude-sonnet-5", "us.anthropic.Claude-Opus-4-7-v1", "claude-haiku-4.6"}) {
    request.model = refuses;
    EXPECT_FALSE(role_request_convert(request, ProviderKind::Bedrock).temperature) << refuses;
  }
  // These keep it: version 4.5 comes before the change, "sonnet-5" lacks the "claude" part, and
  // "llama3" is another family.
  for (const char* takes : {"claude-sonnet-4-5", "sonnet-5", "llama3"}) {
    request.model = takes;
    EXPECT_TRUE(role_request_convert(request, ProviderKind::Bedrock).temperature) << takes;
  }
  request.model = "";
  EXPECT_EQ(role_request_convert(request, ProviderKind::Local).model, "") << "an empty model is sent as it is";
}

TEST(RoleRequestConvert, OptionsByKind) {
  // Both names are cleared because the Ollama row expects the default 16384, which a value set on
  // the developer's machine would replace.
  testkit::EnvGuard unset_new("TOLVANE_OLLAMA_NUM_CTX", std::nullopt), unset_old("REZIZAZE_OLLAMA_NUM_CTX", std::nullopt);
  struct Row {
    ProviderKind kind;
    bool no_thinking;
    const char* options;  // nullptr: none
  };
  // "think" is the opposite of no_thinking and goes to Local and Ollama, while OpenRouter gets its
  // caching option either way. Anthropic appears here just with thinking off, since its budget has
  // a test of its own.
  for (const Row& row : std::vector<Row>{
           {ProviderKind::Local, false, R"({"think": true})"},
           {ProviderKind::Local, true, R"({"think": false})"},
           {ProviderKind::Ollama, true, R"({"think": false, "numCtx": 16384})"},
           {ProviderKind::Anthropic, true, nullptr},
           {ProviderKind::OpenRouter, true, R"({"promptCaching": true})"},
           {ProviderKind::OpenRouter, false, R"({"promptCaching": true})"},
           {ProviderKind::Hosted, false, nullptr},
           {ProviderKind::OpenAI, false, nullptr},
           {ProviderKind::Bedrock, false, nullptr}}) {
    // Names the failing row in the output, as all rows share the checks below.
    SCOPED_TRACE(std::string(provider_kind_name(row.kind)) + (row.no_thinking ? " no thinking" : ""));
    auto request = two_messages("m");
    request.no_thinking = row.no_thinking;
    auto converted = role_request_convert(request, row.kind);
    // Checked before the contents are read: a nullptr row means no options at all, which is not
    // the same as an empty object.
    ASSERT_EQ(converted.options.has_value(), row.options != nullptr);
    if (row.options) {
      EXPECT_EQ(*converted.options, Json::parse(row.options));
    }
  }
}

// The budget is half of max_tokens, held between 1024 and 10000, and a limit below 2048 is raised
// to 2048 so that the reply has room beside the thinking. For 1000, half is 500, so the budget
// becomes 1024 and 2048 is sent. For 12000 the budget is 6000 and the limit stays as it is.
TEST(RoleRequestConvert, TheAnthropicThinkingBudget) {
  struct Row {
    std::uint32_t max_tokens;
    std::uint32_t budget;
    std::optional<std::uint32_t> sent;
  };
  // With 0 there is no limit to halve, so the budget is the full 10000 and still no limit is sent.
  // 2049 and 2050 sit on either side of the first step above the minimum: halving rounds down,
  // giving 1024 and 1025. The last row would show a sum that wraps past 32 bits.
  for (const Row& row : std::vector<Row>{{0, 10000, std::nullopt},
                                         {1, 1024, 2048},
                                         {1000, 1024, 2048},
                                         {2048, 1024, 2048},
                                         {2050, 1025, 2050},
                                         {2049, 1024, 2049},
                                         {12000, 6000, 12000},
                                         {20000, 10000, 20000},
                                         {30000, 10000, 30000},
                                         {std::numeric_limits<std::uint32_t>::max(), 10000,
                                          std::numeric_limits<std::uint32_t>::max()}}) {
    SCOPED_TRACE(row.max_tokens);
    auto request = two_messages("claude-sonnet-4-5");
    request.max_tokens = row.max_tokens;
    auto converted = role_request_convert(request, ProviderKind::Anthropic);
    ASSERT_TRUE(converted.options);
    EXPECT_EQ((*converted.options)["enableThinking"], true);
    EXPECT_EQ((*converted.options)["thinkingBudgetTokens"], row.budget);
    EXPECT_EQ(converted.max_tokens, row.sent);
  }
  auto quiet = two_messages("claude-sonnet-4-5");
  quiet.max_tokens = 1000;
  // With thinking off, the limit of 1000 goes out unchanged, although it is below the 2048 that a
  // budget would call for.
  quiet.no_thinking = true;
  EXPECT_EQ(role_request_convert(quiet, ProviderKind::Anthropic).max_tokens, 1000u) << "no budget, no growth";
}

TEST(RoleRequestConvert, TheOllamaContextSizeFromTheEnvironment) {
  // The older name has to be cleared too, or the row with no value would pick it up instead of the
  // default.
  testkit::EnvGuard unset_old("REZIZAZE_OLLAMA_NUM_CTX", std::nullopt);
  struct Row {
    const char* value;
    std::uint32_t size;
  };
  // Accepted are digits with at most one leading plus, as long as the number fits in 32 bits.
  // Anything else falls back to 16384 without an error, including a leading space, a unit such as
  // "8k", and 4294967296, which is one more than fits.
  for (const Row& row : std::vector<Row>{{nullptr, 16384},
                                         {"8192", 8192},
                                         {"+8192", 8192},
                                         {"", 16384},
                                         {" 8192", 16384},
                                         {"-1", 16384},
                                         {"8k", 16384},
                                         {"++1", 16384},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", 16384}}) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    // Lives for one turn of the loop, so after the last row the new name is no longer set and the
    // check of the older one below can work.
    testkit::EnvGuard set("TOLVANE_OLLAMA_NUM_CTX", value_of(row.value));
    EXPECT_EQ((*role_request_convert(two_messages("m"), ProviderKind::Ollama).options)["numCtx"], row.size);
  }
  testkit::EnvGuard old("REZIZAZE_OLLAMA_NUM_CTX", "2048");
  EXPECT_EQ(ollama_context_size(), 2048u) << "the older prefix is read when the new one is unset";
}

// The pairs are seconds and nanoseconds. A part of a millisecond counts as a whole one, so a very
// short timeout does not turn into 0, and a value too large stops at the maximum instead of
// wrapping.
TEST(RoleTimeout, WholeMillisecondsOrNone) {
  using std::chrono::milliseconds;
  EXPECT_EQ(role_timeout_duration({45, 0}), milliseconds(45000));
  EXPECT_EQ(role_timeout_duration({1, 1}), milliseconds(1001)) << "rounded up, never to zero";
  EXPECT_EQ(role_timeout_duration({0, 0}), milliseconds(0));
  EXPECT_EQ(role_timeout_duration({std::numeric_limits<std::uint64_t>::max(), 999'999'999}), milliseconds::max());
  // With a 64-bit count, these seconds alone fit and leave 2807 ms to spare. The largest 32-bit
  // nanosecond value is about 4295 ms, so it is the sum that overflows. It also shows that the
  // nanoseconds may exceed one second.
  const auto near_the_end = static_cast<std::uint64_t>(milliseconds::max().count() / 1000 - 2);
  EXPECT_EQ(role_timeout_duration({near_the_end, std::numeric_limits<std::uint32_t>::max()}), milliseconds::max())
      << "seconds and nanoseconds that only overflow together";
}

TEST(RoleReplyFrom, TextsModelUsageAndSize) {
  nuvix_ai::AiResponse plain;
  plain.id = "r";
  plain.model = "m";
  plain.content = {nuvix_ai::TextPart{"Hi"}};
  plain.stop_reason = nuvix_ai::StopReason::EndTurn;
  // The second argument is the model that was asked for. It stands in when the response names
  // none, so "m" wins here.
  auto reply = role_reply_from(plain, "asked");
  EXPECT_EQ(reply.text, "Hi");
  EXPECT_EQ(reply.thinking, "");
  EXPECT_EQ(reply.finish_reason, "stop");
  EXPECT_EQ(reply.model, "m");
  EXPECT_FALSE(reply.usage);
  // The size is that of the whole reply written as compact JSON, not of its text. Usage is absent,
  // so it has no key and adds nothing.
  EXPECT_EQ(reply.reply_bytes, 85u);  // {"content":[{"text":"Hi","type":"text"}],"finish_reason":"stop","id":"r","model":"m"}

  nuvix_ai::AiResponse thoughtful;
  // A reply can hold thinking and a tool call but no text; the text is then empty and the call is
  // not treated as failed.
  thoughtful.content = {nuvix_ai::ThinkingPart{"a"}, nuvix_ai::ToolUsePart{"t", "n", R"({"x":1})"}};
  thoughtful.stop_reason = nuvix_ai::StopReason::MaxTokens;
  thoughtful.usage = nuvix_ai::AiUsage{1, 2, 3, 3, 4};
  reply = role_reply_from(thoughtful, "asked");
  EXPECT_EQ(reply.text, "") << "no text blocks";
  EXPECT_EQ(reply.model, "asked");
  EXPECT_EQ(reply.finish_reason, "length");
  // The response's third number is the total, 1 + 2 = 3, and is left out. The reply keeps the
  // first two and the last two.
  EXPECT_EQ(reply.usage, (ReplyUsage{1, 2, 3, 4}));
  EXPECT_EQ(reply.reply_bytes, 269u);

  // Thinking and text alternate here to show that each kind is gathered in order on its own:
  // thinking parts are joined with a line break, text parts with nothing between them.
  thoughtful.content = {nuvix_ai::ThinkingPart{"first"}, nuvix_ai::TextPart{"x"}, nuvix_ai::ThinkingPart{"second"},
                        nuvix_ai::TextPart{"y"}};
  thoughtful.stop_reason = nuvix_ai::StopReason::Other;
  reply = role_reply_from(thoughtful, "");
  EXPECT_EQ(reply.thinking, "first\nsecond");
  EXPECT_EQ(reply.text, "xy");
  // A stop reason with no name of its own becomes "unknown" rather than an empty string.
  EXPECT_EQ(reply.finish_reason, "unknown");
}

// The fake model service speaks the Anthropic, OpenAI and Ollama formats;
// the first path segment of the address picks its answer.
class FakeService {
public:
  FakeService() : script_(script_path()) {}
  std::string base(const std::string& scenario) const { return script_.base() + "/" + scenario; }
  // Returns the request bodies of one scenario in the order they were logged.
  std::vector<Json> bodies(const std::string& scenario) const {
    std::vector<Json> out;
    for (const std::string& line : script_.log_lines()) {
      // Parsed twice: the log line is JSON, and its body field is a string that holds the JSON the
      // client sent.
      auto logged = Json::parse(line);
      // The closing slash keeps a scenario such as "role1" from also matching "role10".
      if (logged["path"].get<std::string>().starts_with("/" + scenario + "/"))
        out.push_back(Json::parse(logged["body"].get<std::string>()));
    }
    return out;
  }

private:
  static std::filesystem::path script_path() {
    return testkit::source_file("libs/nuvix/tests/servers/fake_provider.py");
  }
  testkit::ScriptServer script_;
};

// Started on first use and then shared by the tests in this process, along with its log. A test
// that counts bodies therefore needs a scenario name that no other test uses.
FakeService& service() {
  static FakeService fake;
  return fake;
}

// Points both endpoints at the same scenario, so the provider name alone decides which format is
// spoken.
std::shared_ptr<ModelHandle> handle(const std::string& provider, const std::string& model, const std::string& base) {
  ProviderSettings settings = ai_config_default();
  settings.provider = provider;
  settings.model = model;
  settings.anthropic_api_key = "key";
  settings.anthropic_endpoint = base;
  settings.ollama_endpoint = base;
  auto built = build_ai_provider(settings);
  // EXPECT rather than ASSERT, because the ASSERT macros return nothing and cannot be used in a
  // function with a result. Callers get nullptr and must check it before use.
  EXPECT_TRUE(built) << ai_call_error_display(built.error());
  return built ? *built : nullptr;
}

TEST(RoleCalls, AnAnthropicTurnCarriesTheCacheMarksAndTheBudget) {
  auto anthropic = handle("anthropic", "claude-sonnet-5", service().base("role1"));
  ASSERT_TRUE(anthropic);
  auto request = two_messages(anthropic->model());
  // Put in second place, which gives two system messages followed by two user messages, with the
  // cache marks on the first and the last.
  request.messages.insert(request.messages.begin() + 1, {.text = "memories", .cache = false, .role = MessageRole::System});
  request.messages.push_back({.text = "terminal tail", .cache = true, .role = MessageRole::User});
  request.max_tokens = 3000;
  request.timeout = {30, 0};
  auto reply = anthropic->complete(request);
  ASSERT_TRUE(reply) << ai_call_error_display(reply.error());
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->thinking, "hmm");
  EXPECT_EQ(reply->finish_reason, "stop");
  EXPECT_EQ(reply->model, "claude-test");
  EXPECT_EQ(reply->usage, (ReplyUsage{10, 5, 3, 0}));
  // The text sits inside the measured JSON, so the size must exceed it.
  EXPECT_GT(reply->reply_bytes, reply->text.size());

  const auto bodies = service().bodies("role1");
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(body["model"], "claude-sonnet-5");
  EXPECT_EQ(body["max_tokens"], 3000);
  // Half of the 3000 allowed, which lies within the 1024 to 10000 range.
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type": "enabled", "budget_tokens": 1500})"));
  // The request did set 0.25; it is dropped because this model refuses a temperature.
  EXPECT_FALSE(body.contains("temperature"));
  // Both system messages leave the message list and become separate blocks here, so the mark on
  // the first does not spread to the second.
  EXPECT_EQ(body["system"], Json::parse(R"([{"type": "text", "text": "be brief", "cache_control": {"type": "ephemeral"}},
                                             {"type": "text", "text": "memories"}])"));
  // With the system messages gone, the list starts at "hello". The two user messages in a row stay
  // apart, so the mark stays on the second one.
  EXPECT_EQ(body["messages"][0]["content"][0], Json::parse(R"({"type": "text", "text": "hello"})"));
  EXPECT_EQ(body["messages"][1]["content"][0]["cache_control"], Json::parse(R"({"type": "ephemeral"})"));
}

TEST(RoleCalls, OllamaStreamsPingsAndHttpErrors) {
  testkit::EnvGuard unset_new("TOLVANE_OLLAMA_NUM_CTX", std::nullopt), unset_old("REZIZAZE_OLLAMA_NUM_CTX", std::nullopt);
  auto ollama = handle("ollama", "llama-test", service().base("role2"));
  ASSERT_TRUE(ollama);
  auto request = two_messages("llama-test");
  request.no_thinking = true;
  std::vector<std::string> pieces;
  // The piece is a view, so it is copied into a string before the callback returns.
  ASSERT_TRUE(ollama->stream(request, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  }));
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  // A ping is a real chat call and lands in the same log, which is why two bodies are expected
  // below, the stream's first.
  ASSERT_TRUE(ollama->ping());

  const auto bodies = service().bodies("role2");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["think"], false);
  EXPECT_EQ(bodies[0]["options"]["num_ctx"], 16384);
  EXPECT_EQ(bodies[0]["options"]["temperature"], 0.25);
  EXPECT_EQ(bodies[1]["model"], "llama-test");
  EXPECT_EQ(bodies[1]["messages"], Json::parse(R"([{"role": "user", "content": "ping"}])"));
  // The ping keeps its cost low: at most 4 tokens, temperature 0 and no thinking, whatever the
  // earlier request asked for.
  EXPECT_EQ(bodies[1]["options"]["num_predict"], 4);
  EXPECT_EQ(bodies[1]["options"]["temperature"], 0.0);
  EXPECT_EQ(bodies[1]["think"], false);

  // This scenario answers with an HTTP error, and both its status and its body must show up in the
  // message.
  auto refusing = handle("ollama", "llama-test", service().base("status400"));
  ASSERT_TRUE(refusing);
  request.timeout = {30, 0};
  auto failed = refusing->complete(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ai_call_error_display(failed.error()), "HTTP 400: error body 400");
}

}  // namespace
}  // namespace tolvane::ai
