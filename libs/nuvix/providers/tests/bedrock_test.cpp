// The Bedrock provider: the Converse members built from a request, the
// error tables of the two operations, the stream reader over scripted event
// messages, and calls against a fake service on 127.0.0.1 that recomputes
// every signature.
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "nuvix_ai/log.hpp"
#include "nuvix_providers/bedrock.hpp"
#include "nuvix_providers/event_stream.hpp"

namespace {

using namespace nuvix_ai;
using namespace nuvix_providers;
using nuvix_test::FakeServer;

// Tests the provider from the inside out: first the functions that build requests and read errors
// and replies, then the stream decoder on hand-made frames, then whole calls to a local server.
// Expected JSON is compared as dumped text, whose keys come out sorted. Stream items go through
// describe(), so a test can list a whole stream as short strings. The BedrockLive tests share one
// server whose request log grows across them, so they find their own requests by model id.
// Warnings collects log lines for as long as it lives.
struct Warnings {
  Warnings() {
    set_warning_sink([this](std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(target) + " " + std::string(message));
    });
  }
  // The sink holds a pointer to this object, so it must be cleared before the mutex and the list
  // are destroyed.
  ~Warnings() { set_warning_sink(nullptr); }
  std::mutex mutex;
  std::vector<std::string> lines;
};

ProviderConfig config_with(AwsCredentials creds) { return ProviderConfig("default-model", std::move(creds)); }

// The server recomputes signatures, so it has to know this same secret; the credentials file
// written further down uses it too.
AwsCredentials static_keys() {
  AwsCredentials c;
  c.access_key = Secret("AKIDTEST");
  c.secret_key = Secret("test-secret-key");
  c.region = "us-east-1";
  return c;
}

// The system message is left out of the list, and tool results travel under the user role, so
// "hi", t1 and t2 become one user message. The message holding just an image URL leaves nothing
// behind, and the thinking part is dropped from the assistant's turn.
TEST(BedrockRequest, MessagesMergeByRoleAndDropWhatBedrockCannotTake) {
  Warnings warnings;
  std::vector<AiMessage> m;
  m.push_back(AiMessage::system("sys"));
  m.push_back(AiMessage::user("hi"));
  m.push_back(AiMessage::tool("t1", "r1"));
  m.push_back(AiMessage::tool("t2", "r2", true));
  // Three kinds of tool arguments: "[1,2]" is valid JSON but not an object, so it is wrapped under
  // _raw_arguments; blank text becomes an empty object; a real object passes through as it is.
  m.push_back(AiMessage::assistant({TextPart{"ok"}, ToolUsePart{"u1", "f", "[1,2]"}, ToolUsePart{"u2", "g", "  "},
                                    ToolUsePart{"u3", "h", R"({"z":1})"}, ThinkingPart{"hm"}}));
  m.push_back(AiMessage::user_parts({ImageUrlPart{"https://x/y.png"}}));
  // image/jpg maps to jpeg, the unsupported tiff is labelled png, and the image without bytes is
  // dropped. The bytes go out as base64: 01 02 gives AQI=.
  m.push_back(AiMessage::user_parts({ImagePart{"\x01\x02", "image/jpg"}, ImagePart{"\x03", "image/tiff"},
                                     ImagePart{"", "image/gif"}}));
  auto out = bedrock_messages(m);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(),
            R"([{"content":[{"text":"hi"},{"toolResult":{"content":[{"text":"r1"}],"status":"success","toolUseId":"t1"}},)"
            R"({"toolResult":{"content":[{"text":"r2"}],"status":"error","toolUseId":"t2"}}],"role":"user"},)"
            R"({"content":[{"text":"ok"},{"toolUse":{"input":{"_raw_arguments":"[1,2]"},"name":"f","toolUseId":"u1"}},)"
            R"({"toolUse":{"input":{},"name":"g","toolUseId":"u2"}},{"toolUse":{"input":{"z":1},"name":"h","toolUseId":"u3"}}],"role":"assistant"},)"
            R"({"content":[{"image":{"format":"jpeg","source":{"bytes":"AQI="}}},{"image":{"format":"png","source":{"bytes":"Aw=="}}}],"role":"user"}])");
  // Wrapping "[1,2]" is the one thing that warns; the blank arguments and the dropped parts pass
  // silently.
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_EQ(warnings.lines[0], "nuvix_providers::bedrock tool-call arguments are not a JSON object; wrapping for Bedrock");
}

TEST(BedrockRequest, RefusalsOfTheMessageAndToolBuilders) {
  // An empty id is enough for the refusal even though the name is given. It comes back as an error
  // value, not as an exception.
  auto bad_use = bedrock_messages({AiMessage::assistant({ToolUsePart{"", "f", "{}"}})});
  ASSERT_FALSE(bad_use);
  EXPECT_EQ(ai_error_display(bad_use.error()), "invalid input: bedrock message: a tool use needs a toolUseId and a name");
  ToolDefinition nameless;
  auto bad_tool = bedrock_tool_config({nameless});
  ASSERT_FALSE(bad_tool);
  EXPECT_EQ(ai_error_display(bad_tool.error()), "invalid input: bedrock tool spec: a tool needs a name");
}

TEST(BedrockRequest, ConverseMembers) {
  ProviderConfig config = config_with(static_keys());
  AiRequest r;
  // The cache mark becomes a cachePoint entry right after its text. Its type is "default", so the
  // one-hour choice does not show in the body.
  r.messages.push_back(with_cache_control(AiMessage::system("a"), CacheControl::OneHour));
  r.messages.push_back(AiMessage::user("q"));
  r.messages.push_back(AiMessage::system("b"));
  r.temperature = 0.3;
  // top_k, the empty stop list and enableThinking leave no trace in the expected body, while the
  // object under additionalModelRequestFields is copied in. With no max_tokens set, 4096 is sent.
  r.top_k = 5;
  r.stop_sequences = std::vector<std::string>{};
  r.options = Json{{"additionalModelRequestFields", {{"k", 1}}}, {"enableThinking", true}};
  auto c = converse_request(config, r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->model_id, "default-model");
  EXPECT_EQ(c->body.dump(),
            R"({"additionalModelRequestFields":{"k":1},"inferenceConfig":{"maxTokens":4096,"temperature":0.3},)"
            R"("messages":[{"content":[{"text":"q"}],"role":"user"}],)"
            R"("system":[{"text":"a"},{"cachePoint":{"type":"default"}},{"text":"b"}]})");

  AiRequest plain;
  plain.model = "m:1";
  // The largest 32-bit value goes out as -1, because the same bits are read as a signed 32-bit
  // number: 4294967295 - 4294967296 = -1.
  plain.max_tokens = 0xFFFFFFFFu;
  plain.stop_sequences = std::vector<std::string>{"END"};
  // A string here, unlike the object above, is left out of the body.
  plain.options = Json{{"additionalModelRequestFields", "x"}};
  ToolDefinition tool;
  tool.name = "look";
  tool.description = "d";
  plain.tools.push_back(tool);
  auto p = converse_request(config, plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model_id, "m:1");
  EXPECT_EQ(p->body.dump(),
            R"({"inferenceConfig":{"maxTokens":-1,"stopSequences":["END"]},"messages":[],)"
            R"("toolConfig":{"tools":[{"toolSpec":{"description":"d","inputSchema":{"json":{"type":"object"}},"name":"look"}}]}})");
}

// Just the first two rows differ between the operations: converse turns ModelNotReadyException
// into a 503 and ResourceNotFoundException into "model not found", while the stream reports both
// as a general provider error. The 503 comes from the error's name, since every case here arrives
// with status 400.
TEST(BedrockErrors, TheTwoOperationsMapServiceErrorsDifferently) {
  struct Case {
    const char* name;
    const char* message;
    const char* converse;
    const char* stream;
  } cases[] = {
      {"ModelNotReadyException", "m", "provider bedrock returned 503: model not ready: m",
       "provider error: bedrock: ModelNotReadyException: m"},
      {"ResourceNotFoundException", "", "model not found: unknown model for provider bedrock",
       "provider error: bedrock: ResourceNotFoundException"},
      {"AccessDeniedException", "", "authentication failed for provider bedrock: access denied: ",
       "authentication failed for provider bedrock: access denied: "},
      {"ThrottlingException", "slow", "rate limited by provider bedrock", "rate limited by provider bedrock"},
      {"ValidationException", "v", "provider bedrock returned 400: validation: v",
       "provider bedrock returned 400: validation: v"},
      {"ModelErrorException", "e", "provider error: bedrock: ModelErrorException: e",
       "provider error: bedrock: ModelErrorException: e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHead head;
    head.status = 400;
    // The name ends at the first colon; the address after it must not become part of e.name.
    head.headers.emplace_back("x-amzn-errortype", std::string(c.name) + ":http://internal.amazon.com/coral/");
    const std::string body = *c.message ? std::string(R"({"message":")") + c.message + "\"}" : "{}";
    const BedrockServiceError e = bedrock_service_error(head, body);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(ai_error_display(bedrock_converse_error(e)), c.converse);
    EXPECT_EQ(ai_error_display(bedrock_stream_error(e)), c.stream);
  }
  HttpHead bare;
  bare.status = 500;
  // Without the header the name is taken from __type, after the '#', and the text is also found
  // under the capitalised "Message".
  const auto from_body = bedrock_service_error(bare, R"({"__type":"com.amazon#ThrottlingException","Message":"x"})");
  EXPECT_EQ(from_body.name, "ThrottlingException");
  EXPECT_EQ(from_body.message, "x");
}

// Five content blocks give three parts: the redacted reasoning and the image are dropped, but the
// empty text is kept. The model comes from the argument, as the reply names none.
TEST(BedrockReply, ConverseReplyMapping) {
  auto reply = bedrock_decode_reply(
      R"({"output":{"message":{"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"r","signature":"s"}}},)"
      R"({"reasoningContent":{"redactedContent":"eA=="}},{"text":""},{"toolUse":{"toolUseId":"t","name":"n","input":{"b":1,"a":[true,null]}}},)"
      R"({"image":{}}]}},"stopReason":"weird","usage":{"inputTokens":-4,"outputTokens":2,"totalTokens":9}})",
      "sent-model");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->model, "sent-model");
  // The reply carries no id, so one is made up; 36 characters is the length of a UUID in text
  // form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(reply->id.size(), 36u);
  ASSERT_EQ(reply->content.size(), 3u);
  EXPECT_EQ(std::get<ThinkingPart>(reply->content[0]).text, "r");
  EXPECT_EQ(std::get<TextPart>(reply->content[1]).text, "");
  EXPECT_EQ(std::get<ToolUsePart>(reply->content[2]).input, R"({"a":[true,null],"b":1})");
  EXPECT_EQ(reply->stop_reason, StopReason::Other);
  // The negative input count becomes 0. The total stays 9 as sent, not 0 + 2, so it is copied
  // rather than summed.
  EXPECT_EQ(reply->usage, (AiUsage{0, 2, 9, 0, 0}));
  EXPECT_EQ(bedrock_stop_reason(std::nullopt), StopReason::EndTurn);
  EXPECT_EQ(bedrock_stop_reason("guardrail_intervened"), StopReason::ContentFilter);
}

std::string ev(const char* name, const char* payload) {
  return event_stream_frame({{":message-type", "event"}, {":event-type", name}}, payload);
}

// Keeps two kinds of failure apart: "error" is an item that holds an AiError in place of an event,
// "stream-error" is a StreamError event delivered inside the stream. Done shows its texts in
// square brackets and its tool uses in angle brackets; event types without a branch of their own
// give "other".
std::string describe(const StreamItem& item) {
  if (!item) return "error " + ai_error_display(item.error());
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TextDelta>) return "text " + e.text;
        else if constexpr (std::is_same_v<T, ToolUseStart>) return "start " + e.id + " " + e.name;
        else if constexpr (std::is_same_v<T, ToolInputDelta>) return "input " + e.id + " " + e.partial_json;
        else if constexpr (std::is_same_v<T, ToolUseEnd>) return "end " + e.id;
        else if constexpr (std::is_same_v<T, Usage>) return "usage " + std::to_string(e.usage.total_tokens);
        else if constexpr (std::is_same_v<T, StreamError>) return "stream-error " + e.message;
        else if constexpr (std::is_same_v<T, Done>) {
          std::string s = "done";
          for (const auto& p : e.response.content) {
            if (auto* t = std::get_if<TextPart>(&p)) s += " [" + t->text + "]";
            if (auto* u = std::get_if<ToolUsePart>(&p)) s += " <" + u->id + " " + u->input + ">";
          }
          return s;
        } else return "other";
      },
      *item);
}

std::vector<std::string> decode(const std::string& body) {
  auto decoder = bedrock_stream_decoder("m", "id");
  std::vector<std::string> out;
  // Pieces of 7 bytes are shorter than a frame's 12-byte prelude, so every frame is put together
  // from several feeds.
  for (const auto& item : decode_body(*decoder, body, 7)) out.push_back(describe(item));
  return out;
}

// A normal close of a reply. It accounts for the "usage 2" and "done" items at the end of the
// cases that append it.
const std::string ending = ev("messageStop", R"({"stopReason":"end_turn"})") +
                           ev("metadata", R"({"usage":{"inputTokens":1,"outputTokens":1,"totalTokens":2}})");

// In the first case the final reply joins "a" and "b" into one text placed before the tool, though
// the tool came between them. In the second, the tool input before any start and the reasoning
// give no item, and the unknown event is skipped. The start of t2 replaces the open t1, which gets
// no end and is missing from the final reply; t2 received no input, so it ends up with {}.
TEST(BedrockStreamReader, EventsToItems) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
  } cases[] = {
      {"text, a tool, more text",
       ev("contentBlockDelta", R"({"delta":{"text":"a"}})") +
           ev("contentBlockStart", R"({"start":{"toolUse":{"toolUseId":"t1","name":"f"}}})") +
           ev("contentBlockDelta", R"({"delta":{"toolUse":{"input":"{\"a\":"}}})") +
           ev("contentBlockDelta", R"({"delta":{"toolUse":{"input":"1}"}}})") + ev("contentBlockStop", "{}") +
           ev("contentBlockDelta", R"({"delta":{"text":"b"}})") + ending,
       {"text a", "start t1 f", "input t1 {\"a\":", "input t1 1}", "end t1", "text b", "usage 2",
        "done [ab] <t1 {\"a\":1}>"}},
      {"a tool delta before any start, reasoning, two starts without a stop",
       ev("contentBlockDelta", R"({"delta":{"toolUse":{"input":"x"}}})") +
           ev("contentBlockDelta", R"({"delta":{"reasoningContent":{"text":"hm"}}})") +
           ev("contentBlockStart", R"({"start":{"toolUse":{"toolUseId":"t1","name":"f"}}})") +
           ev("contentBlockStart", R"({"start":{"toolUse":{"toolUseId":"t2","name":"g"}}})") +
           ev("contentBlockStop", "{}") + ev("unknownEvent", "{}") + ending,
       {"start t1 f", "start t2 g", "end t2", "usage 2", "done <t2 {}>"}},
      {"an exception frame ends the stream", ev("contentBlockDelta", R"({"delta":{"text":"a"}})") +
           event_stream_frame({{":message-type", "exception"}, {":exception-type", "modelStreamErrorException"}}, "{}"),
       {"text a", "stream-error service error"}},
      {"no stop or metadata: a dropped connection, not a reply",
       ev("contentBlockDelta", R"({"delta":{"text":"a"}})"), {"text a", "stream-error response error"}},
      {"a damaged frame", ev("contentBlockDelta", R"({"delta":{"text":"a"}})") + std::string(16, '\x01'),
       {"text a", "stream-error response error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.body), c.items);
  }
}

class BedrockLive : public ::testing::Test {
protected:
  // Runs once for the whole suite, so the server and its request log outlive each single test.
  static void SetUpTestSuite() { server_ = new FakeServer("fake_bedrock.py"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<BedrockProvider> provider(AwsCredentials creds = static_keys()) {
    BedrockOptions options;
    options.endpoint = "http://127.0.0.1:" + std::to_string(server_->port());
    ProviderConfig config = config_with(std::move(creds));
    config.request_timeout = std::chrono::seconds(20);
    auto made = bedrock_provider_new(std::move(config), options);
    EXPECT_TRUE(made);
    return *made;
  }

  static AiRequest ask(std::string model) {
    AiRequest r;
    r.model = std::move(model);
    r.messages.push_back(AiMessage::user("hi"));
    return r;
  }

  // Two layers of result: next() returns nothing at the end of the stream, while an item that
  // holds an error still counts as an item. The loop therefore collects errors too and stops at
  // the real end.
  static std::vector<StreamItem> drain(EventStream& s) {
    std::vector<StreamItem> out;
    while (auto item = s.next()) out.push_back(std::move(*item));
    return out;
  }

  std::size_t requests_for(const std::string& model) {
    std::size_t n = 0;
    for (const Json& r : server_->all_requests())
      if (r["model"] == model) ++n;
    return n;
  }

  static FakeServer* server_;
};
FakeServer* BedrockLive::server_ = nullptr;

TEST_F(BedrockLive, StreamsASignedRequestForAModelIdWithAColon) {
  // The provider is a temporary that is released at the end of this statement, so the stream must
  // itself keep alive whatever it needs for the reads below.
  auto stream = provider()->stream(ask("us.anthropic.claude:hello"));
  auto items = drain(*stream);
  std::vector<std::string> shown;
  for (const auto& i : items) shown.push_back(describe(i));
  EXPECT_EQ(shown, (std::vector<std::string>{"text Hel", "text lo", "usage 5", "done [Hello]"}));
  const Done& done = std::get<Done>(*items.back());
  EXPECT_EQ(done.response.model, "us.anthropic.claude:hello");
  EXPECT_EQ(done.response.usage, (AiUsage{3, 2, 5, 0, 0}));
  EXPECT_EQ(done.response.stop_reason, StopReason::EndTurn);
  // Polling after the end answers the end again.
  EXPECT_FALSE(stream->next());
  EXPECT_EQ(stream->poll().state, EventStream::PollState::Ended);

  Json seen;
  for (const Json& r : server_->all_requests())
    if (r["model"] == "us.anthropic.claude:hello") seen = r;
  EXPECT_TRUE(seen["signature_ok"].get<bool>());
  // The wire path carries the colon encoded once, while the signature checked above covers the
  // path encoded twice. The model id travels in the path and does not appear in the body.
  EXPECT_EQ(seen["path"], "/model/us.anthropic.claude%3Ahello/converse-stream");
  EXPECT_EQ(seen["body"].dump(), R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"hi"}],"role":"user"}]})");
}

TEST_F(BedrockLive, ASessionTokenIsSignedToo) {
  AwsCredentials creds = static_keys();
  creds.session_token = Secret("session-token-value");
  auto items = drain(*provider(creds)->stream(ask("m:session")));
  ASSERT_FALSE(items.empty());
  // The item is tested before it is dereferenced because it may hold an error instead of an event.
  EXPECT_TRUE(items.back() && std::holds_alternative<Done>(*items.back())) << describe(items.back());
  for (const Json& r : server_->all_requests())
    if (r["model"] == "m:session") {
      EXPECT_TRUE(r["signature_ok"].get<bool>());
      EXPECT_EQ(r["headers"]["x-amz-security-token"], "session-token-value");
    }
}

// A service error that refuses the call gives an "error" item; a stream that goes wrong after it
// has begun gives a "stream-error" item. The m:notready rows show the same service error worded
// differently by the two operations.
TEST_F(BedrockLive, ErrorsOfBothOperations) {
  struct Case {
    const char* model;
    bool stream;
    const char* shown;
  } cases[] = {
      {"m:throttle", true, "error rate limited by provider bedrock"},
      {"m:throttle", false, "error rate limited by provider bedrock"},
      {"m:notready", false, "error provider bedrock returned 503: model not ready: warming up"},
      {"m:notready", true, "error provider error: bedrock: ModelNotReadyException: warming up"},
      {"m:missing", false, "error model not found: unknown model for provider bedrock"},
      {"m:denied", true, "error authentication failed for provider bedrock: access denied: "},
      {"m:exception", true, "stream-error service error"},
      {"m:nostop", true, "stream-error response error"},
      {"m:cut", true, "stream-error response error"},
  };
  // One provider serves all the rows, so a failed call must leave it usable for the next one.
  auto p = provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.stream ? " stream" : " converse"));
    if (c.stream) {
      auto items = drain(*p->stream(ask(c.model)));
      ASSERT_FALSE(items.empty());
      // Just the last item is compared, since text may have arrived before the failure.
      EXPECT_EQ(describe(items.back()), c.shown);
    } else {
      auto result = p->complete(ask(c.model))->wait();
      ASSERT_FALSE(result);
      EXPECT_EQ("error " + ai_error_display(result.error()), c.shown);
    }
  }
}

TEST_F(BedrockLive, ConverseReply) {
  auto result = provider()->complete(ask("m:reply"))->wait();
  ASSERT_TRUE(result) << ai_error_display(result.error());
  ASSERT_EQ(result->content.size(), 3u);
  EXPECT_EQ(std::get<ThinkingPart>(result->content[0]).text, "r");
  EXPECT_EQ(std::get<ToolUsePart>(result->content[2]).input, R"({"a":[true,null],"b":1})");
  EXPECT_EQ(result->stop_reason, StopReason::EndTurn);
  // The total of 99 is not 7 + 0, which shows that it is taken from the reply.
  EXPECT_EQ(result->usage, (AiUsage{7, 0, 99, 0, 0}));
  EXPECT_EQ(result->model, "m:reply");
}

TEST_F(BedrockLive, MissingCredentialsGiveOneItemAndNoConnection) {
  AwsCredentials chain;
  chain.region = "us-east-1";
  chain.use_default_provider = true;
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // Building the provider succeeds without keys; they are looked up when the call is made, so
  // their absence shows up as the stream's single item. This relies on the environment changes
  // above, which cover both the variables and the file.
  auto items = drain(*provider(chain)->stream(ask("m:nokeys")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(describe(items[0]),
            "error transport: bedrock: no AWS credentials found in the environment or the shared credentials file");
  EXPECT_EQ(requests_for("m:nokeys"), 0u);

  // The chain reads the shared credentials file's profile.
  testkit::TempDir dir;
  // The default profile comes second on purpose: a reader that took the first keys it met would
  // sign with X and Y. The default one holds the secret that static_keys() uses.
  testkit::write_file(dir.path() / "credentials",
                      "[other]\naws_access_key_id = X\naws_secret_access_key = Y\n"
                      "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = test-secret-key\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "credentials").c_str(), 1);
  auto good = drain(*provider(chain)->stream(ask("m:filekeys")));
  EXPECT_TRUE(good.back() && std::holds_alternative<Done>(*good.back())) << describe(good.back());
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

TEST_F(BedrockLive, ConstructorRefusals) {
  ProviderConfig api("m", ApiKey{"k"});
  EXPECT_EQ(ai_error_display(bedrock_provider_new(api).error()),
            "invalid input: Bedrock provider requires ProviderCredentials::Aws");
  AwsCredentials half;
  // One key without the other is refused when the provider is built, with no call made.
  half.access_key = Secret("only-access");
  EXPECT_EQ(ai_error_display(bedrock_provider_new(config_with(half)).error()),
            "invalid input: Bedrock static credentials need both access_key and secret_key (or set "
            "use_default_provider: true)");
}

TEST_F(BedrockLive, TheSecretAppearsInNoErrorText) {
  auto p = provider();
  std::vector<std::string> texts;
  for (const char* model : {"m:throttle", "m:denied", "m:notready", "m:cut"}) {
    for (const auto& item : drain(*p->stream(ask(model)))) texts.push_back(describe(item));
    // Both operations are tried for each model, as they word errors separately. A call that
    // succeeds adds no text.
    auto r = p->complete(ask(model))->wait();
    if (!r) texts.push_back(ai_error_display(r.error()));
  }
  std::ostringstream shown;
  // Printing a Secret to a stream must not show its value either, so that output is searched with
  // the rest.
  shown << Secret("test-secret-key");
  texts.push_back(shown.str());
  for (const auto& t : texts) EXPECT_EQ(t.find("test-secret-key"), std::string::npos) << t;
}

}  // namespace
