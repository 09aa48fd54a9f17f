// The three providers against a real HTTP server on 127.0.0.1 that speaks
// their wire formats (a Python script started by the test): whole replies,
// streams arriving over time in split network reads, tool calls, images,
// error statuses, errors inside a stream, cut and malformed streams, and the
// refusal to send a key over plain http.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "fake_server.hpp"
#include "nuvix_providers/anthropic.hpp"
#include "nuvix_providers/ollama.hpp"
#include "nuvix_providers/openai.hpp"

namespace {

using namespace nuvix_ai;
using namespace nuvix_providers;
using Clock = std::chrono::steady_clock;
using nuvix_test::FakeServer;

// Runs the same scenarios against three providers, each built by make() for the Kind of the
// current test and pointed at one fake server. The scenario name is the first path segment of the
// base URL, so it both selects the reply and finds the request afterwards in the server's log.
// Streams are read to their end by drain() and judged through text_of() and done_of(). The server
// and the HTTP driver are static and shared within a suite, so the log grows from test to test and
// the newest entry is the one to check. The tests at the end use no fixture and build their own
// driver or provider.
enum class Kind { Anthropic, OpenAi, Ollama };
// These strings are also compared with the providers' error texts, so they must match the names
// the providers use for themselves.
const char* kind_name(Kind k) { return k == Kind::Anthropic ? "anthropic" : k == Kind::OpenAi ? "openai" : "ollama"; }

class NuvixLiveServer : public ::testing::TestWithParam<Kind> {
protected:
  // Runs once per suite. The server has to be up before a test asks for its port, and a driver
  // that cannot be created is not handled here: the result is dereferenced at once.
  static void SetUpTestSuite() {
    server_ = new FakeServer();
    driver_ = new std::shared_ptr<HttpDriver>(*HttpDriver::create());
  }
  // Releases the suite's handle on the HTTP client first, then ends the server that client was
  // talking to.
  static void TearDownTestSuite() {
    delete driver_;
    delete server_;
  }

  // Builds a fresh provider for the current Kind on the shared driver. It calls GetParam(), so
  // only TEST_P tests may use it. The default key goes to Ollama too, which lets a test check that
  // Ollama does not send it.
  std::shared_ptr<AiProvider> make(const std::string& base_url, ProviderCredentials creds = ApiKey{"sk-test-secret"}) {
    ProviderConfig config("default-model", std::move(creds));
    config.base_url = base_url;
    // The two timeouts bound a connection or reply that hangs, so such a test ends in an error
    // instead of blocking the suite.
    config.connect_timeout = std::chrono::seconds(5);
    config.request_timeout = std::chrono::seconds(20);
    switch (GetParam()) {
      case Kind::Anthropic: return *anthropic_provider_new(config, *driver_);
      case Kind::OpenAi: return *openai_provider_new(config, *driver_);
      case Kind::Ollama: return *ollama_provider_new(config, *driver_);
    }
    // Reached only for a value outside the enum, since each case above returns.
    return nullptr;
  }
  std::shared_ptr<AiProvider> at(const std::string& scenario) { return make(server_->base(scenario)); }

  // The system message matters as much as the user one: Anthropic has to lift it out of the
  // message list into its own "system" member, which the whole-reply test checks.
  static AiRequest hello() {
    AiRequest r;
    r.messages.push_back(AiMessage::system("be brief"));
    r.messages.push_back(AiMessage::user("Hi"));
    return r;
  }

  // A stream item with the moment the consumer received it, so that a test can tell gradual
  // delivery from a reply handed over in one go.
  struct Timed {
    StreamItem item;
    Clock::time_point at;
  };
  // Blocks in next() until the stream reports its end with an empty optional. An error is kept as
  // an ordinary entry, so callers must check has_value() before they look at the event inside.
  static std::vector<Timed> drain(EventStream& s) {
    std::vector<Timed> out;
    while (auto item = s.next()) out.push_back({std::move(*item), Clock::now()});
    return out;
  }
  // Joins the text deltas in order of arrival and passes over errors and other events, so a
  // matching text alone does not prove that the stream was free of errors.
  static std::string text_of(const std::vector<Timed>& items) {
    std::string t;
    for (const auto& i : items)
      if (i.item)
        if (const auto* d = std::get_if<TextDelta>(&*i.item)) t += d->text;
    return t;
  }
  // Returns the first Done, or null if there is none. The pointer refers into the vector, so the
  // vector has to outlive it: pass a named one, not a temporary.
  static const Done* done_of(const std::vector<Timed>& items) {
    for (const auto& i : items)
      if (i.item)
        if (const auto* d = std::get_if<Done>(&*i.item)) return d;
    return nullptr;
  }

  // Plain pointers, so that creation and destruction happen in the suite hooks and not during
  // static initialisation and exit.
  static FakeServer* server_;
  static std::shared_ptr<HttpDriver>* driver_;
};

FakeServer* NuvixLiveServer::server_ = nullptr;
std::shared_ptr<HttpDriver>* NuvixLiveServer::driver_ = nullptr;

// Checks both directions of one exchange: the reply as mapped to the common records, then the
// request as the server logged it.
TEST_P(NuvixLiveServer, WholeReplyIsMappedToTheRecords) {
  auto result = at("ok")->complete(hello())->wait();
  ASSERT_TRUE(result.has_value()) << ai_error_display(result.error());
  const AiResponse& r = *result;
  EXPECT_EQ(r.stop_reason, StopReason::EndTurn);
  ASSERT_TRUE(r.usage.has_value());
  EXPECT_EQ(r.usage->output_tokens, 5u);
  ASSERT_FALSE(r.content.empty());
  // The text is looked for at the back because a thinking part may come before it, as in the
  // Anthropic reply.
  const auto* text = std::get_if<TextPart>(&r.content.back());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "Hello");
  switch (GetParam()) {
    case Kind::Anthropic:
      EXPECT_EQ(r.id, "msg_1");
      EXPECT_EQ(r.model, "claude-test");
      EXPECT_EQ(std::get<ThinkingPart>(r.content[0]).text, "hmm");
      // The total is input plus output, 10 + 5 = 15; the 3 in the fourth place is not added to it.
      EXPECT_EQ(*r.usage, (AiUsage{10, 5, 15, 3, 0}));
      break;
    case Kind::OpenAi:
      EXPECT_EQ(r.id, "chatcmpl-1");
      EXPECT_EQ(*r.usage, (AiUsage{10, 5, 15, 0, 0}));
      break;
    case Kind::Ollama:
      // Ollama's id is generated on this side, so only its length can be checked.
      EXPECT_EQ(r.id.size(), 36u);
      EXPECT_EQ(r.model, "llama-test");
      EXPECT_EQ(*r.usage, (AiUsage{10, 5, 15, 0, 0}));
      break;
  }
  // The request went out as the provider's wire format, the key only in its header.
  const auto seen = server_->requests("ok");
  ASSERT_FALSE(seen.empty());
  // Other tests use the "ok" scenario too, and all three providers share the log, so only the
  // newest entry belongs to this call.
  const Json& last = seen.back();
  const Json body = Json::parse(last["body"].get<std::string>());
  // A whole reply may be requested by leaving "stream" out or by setting it to false; only true
  // would be wrong.
  EXPECT_FALSE(body.contains("stream") && body["stream"] == true);
  if (GetParam() == Kind::Anthropic) {
    EXPECT_EQ(last["headers"]["x-api-key"], "sk-test-secret");
    EXPECT_EQ(last["headers"]["anthropic-version"], "2023-06-01");
    EXPECT_EQ(body["system"], "be brief");
  } else if (GetParam() == Kind::OpenAi) {
    EXPECT_EQ(last["headers"]["authorization"], "Bearer sk-test-secret");
  } else {
    // The provider was given a key by make(), so this shows that it is withheld and not merely
    // missing.
    EXPECT_FALSE(last["headers"].contains("authorization"));
    // Ollama streams by default, so leaving the member out would not be enough here.
    EXPECT_EQ(body["stream"], false);
  }
}

TEST_P(NuvixLiveServer, StreamArrivesAsDeltasOverTimeAndEndsInDoneWithUsage) {
  // The temporary provider handle is gone after this line, so the stream must be able to run
  // without it.
  auto stream = at("ok")->stream(hello());
  const auto items = drain(*stream);
  ASSERT_FALSE(items.empty());
  // The later loops dereference each item without a check, so this one has to stop the test at the
  // first error.
  for (const auto& i : items) ASSERT_TRUE(i.item.has_value()) << ai_error_display(i.item.error());
  EXPECT_EQ(text_of(items), "Hello");
  const Done* done = done_of(items);
  ASSERT_NE(done, nullptr);
  // Done has to be the last item, not just present somewhere.
  EXPECT_TRUE(std::holds_alternative<Done>(*items.back().item));
  EXPECT_EQ(done->response.stop_reason, StopReason::EndTurn);
  // Usage arrives with or before Done.
  bool usage_seen = done->response.usage.has_value();
  for (const auto& i : items) usage_seen |= std::holds_alternative<Usage>(*i.item);
  EXPECT_TRUE(usage_seen);
  // The first delta is handed over while the server is still sending.
  Clock::time_point first_delta{};
  for (const auto& i : items)
    if (std::holds_alternative<TextDelta>(*i.item) && !std::get<TextDelta>(*i.item).text.empty()) {
      first_delta = i.at;
      break;
    }
  // If the reply were buffered and released at its end, the first delta and the last item would
  // arrive almost together. A gap of 30 ms or more shows that the delta came through early.
  EXPECT_GE(items.back().at - first_delta, std::chrono::milliseconds(30));
  const Json body = Json::parse(server_->requests("ok").back()["body"].get<std::string>());
  EXPECT_EQ(body["stream"], true);
}

TEST_P(NuvixLiveServer, StreamedToolCallKeepsItsArgumentsExactly) {
  // The provider and the stream are temporaries that live to the end of this full expression,
  // which is long enough for drain() to finish.
  const auto items = drain(*at("tools")->stream(hello()));
  std::string id, name, args;
  bool ended = false;
  for (const auto& i : items) {
    ASSERT_TRUE(i.item.has_value()) << ai_error_display(i.item.error());
    if (const auto* s = std::get_if<ToolUseStart>(&*i.item)) id = s->id, name = s->name;
    if (const auto* d = std::get_if<ToolInputDelta>(&*i.item)) {
      // Each argument fragment has to name the call opened by the latest ToolUseStart; that is how
      // a consumer assigns fragments to calls.
      EXPECT_EQ(d->id, id);
      args += d->partial_json;
    }
    if (const auto* e = std::get_if<ToolUseEnd>(&*i.item)) ended = e->id == id;
  }
  EXPECT_EQ(name, "get_weather");
  const Done* done = done_of(items);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.stop_reason, StopReason::ToolUse);
  switch (GetParam()) {
    case Kind::Anthropic:
      EXPECT_EQ(id, "toolu_1");
      // The space after the colon is the server's own: fragments are joined as text and not parsed
      // and written again.
      EXPECT_EQ(args, "{\"city\": \"Oslo\"}");
      EXPECT_TRUE(ended);
      break;
    case Kind::OpenAi:
      EXPECT_EQ(id, "call_1");
      EXPECT_EQ(args, "{\"city\": \"Oslo\"}");
      break;
    case Kind::Ollama:
      EXPECT_EQ(id.size(), 36u);  // the server gave none: a fresh id
      // No space here, unlike the other two: the expected text is the compact form of the
      // arguments.
      EXPECT_EQ(args, "{\"city\":\"Oslo\"}");
      EXPECT_TRUE(ended);
      ASSERT_EQ(tool_use_parts(done->response.content).size(), 1u);
      // The generated id must be made once and reused. A second one in the final response would
      // leave the consumer unable to match it to the events it has already seen.
      EXPECT_EQ(tool_use_parts(done->response.content)[0].id, id);
      break;
  }
}

// The same scenario without streaming. Anthropic and Ollama arguments come out as sorted, compact
// JSON, while OpenAI's come through as the text that was sent.
TEST_P(NuvixLiveServer, WholeReplyToolCallsKeepArgumentsAndDefaults) {
  auto result = at("tools")->complete(hello())->wait();
  ASSERT_TRUE(result.has_value()) << ai_error_display(result.error());
  EXPECT_EQ(result->stop_reason, StopReason::ToolUse);
  const auto calls = tool_use_parts(result->content);
  switch (GetParam()) {
    case Kind::Anthropic:
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].id, "toolu_1");
      EXPECT_EQ(calls[0].input, "{\"city\":\"Oslo\",\"unit\":\"c\"}");  // members sorted, compact
      break;
    case Kind::OpenAi:
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].input, "{\"city\": \"Oslo\"}");  // verbatim
      EXPECT_EQ(calls[1].name, "get_time");
      EXPECT_EQ(calls[1].input, "{}");  // no arguments at all
      break;
    case Kind::Ollama:
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].id.size(), 36u);
      EXPECT_EQ(calls[0].input, "{\"city\":\"Oslo\",\"unit\":\"c\"}");
      break;
  }
}

// Whole and streamed replies are decoded from different shapes, so the limit is checked on both
// paths.
TEST_P(NuvixLiveServer, ReplyCutByTheTokenLimitReportsMaxTokens) {
  auto whole = at("maxtokens")->complete(hello())->wait();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->stop_reason, StopReason::MaxTokens);
  const auto items = drain(*at("maxtokens")->stream(hello()));
  const Done* done = done_of(items);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->response.stop_reason, StopReason::MaxTokens);
}

// ImagePart takes raw bytes and the provider encodes them: the three bytes "abc" become the four
// characters "YWJj" in each format below.
TEST_P(NuvixLiveServer, ImagesTravelInTheProvidersForm) {
  AiRequest r;
  r.messages.push_back(AiMessage::user_parts({TextPart{"what is this"}, ImagePart{"abc", "image/png"}}));
  auto result = at("images")->complete(r)->wait();
  ASSERT_TRUE(result.has_value()) << ai_error_display(result.error());
  const Json body = Json::parse(server_->requests("images").back()["body"].get<std::string>());
  // A reference into body, which has to stay alive while it is used.
  const Json& content = body["messages"].back();
  switch (GetParam()) {
    case Kind::Anthropic:
      // Index 1 because the order of the parts is kept: the text is at 0 and the image at 1.
      EXPECT_EQ(content["content"][1]["source"],
                (Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "YWJj"}}));
      break;
    case Kind::OpenAi:
      EXPECT_EQ(content["content"][1]["image_url"]["url"], "data:image/png;base64,YWJj");
      break;
    case Kind::Ollama:
      // Ollama has no list of parts: images go as bare base64 in a list beside the text, and
      // "content" stays a plain string.
      EXPECT_EQ(content["images"], Json::array({"YWJj"}));
      EXPECT_EQ(content["content"], "what is this");
      break;
  }
}

// Each status must give the same error text whether the reply was asked for whole or as a stream.
// The 429 text carries no body, unlike the other two.
TEST_P(NuvixLiveServer, ErrorStatusesMapToTheirErrors) {
  const std::string p = kind_name(GetParam());
  struct Case {
    std::string scenario;
    std::string text;
  };
  const Case cases[] = {
      {"status401", "authentication failed for provider " + p + ": auth failed (401): error body 401"},
      {"status429", "rate limited by provider " + p},
      {"status500", "provider " + p + " returned 500: error body 500"},
  };
  for (const Case& c : cases) {
    auto whole = at(c.scenario)->complete(hello())->wait();
    ASSERT_FALSE(whole.has_value()) << c.scenario;
    EXPECT_EQ(ai_error_display(whole.error()), c.text);
    auto stream = at(c.scenario)->stream(hello());
    auto item = stream->next();
    // item is an optional around a result: the first test asks whether the stream gave anything,
    // the second whether that is an error.
    ASSERT_TRUE(item && !item->has_value()) << c.scenario;
    EXPECT_EQ(ai_error_display(item->error()), c.text);
    // The error is the stream's one item; after it the stream reports its end and does not repeat
    // the failure.
    EXPECT_FALSE(stream->next().has_value());
  }
  // An endless error body is kept only up to its cap.
  auto big = at("status502")->complete(hello())->wait();
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, AiErrorKind::Http);
  EXPECT_EQ(big.error().body.size(), 64u * 1024u);
}

// Events received before the cut are still delivered. Only the last item is an error, and no Done
// may be made up for a reply that never finished.
TEST_P(NuvixLiveServer, StreamCutAfterTwoEventsIsADroppedConnection) {
  for (const char* scenario : {"cut", "unmarked"}) {
    const auto items = drain(*at(scenario)->stream(hello()));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(done_of(items), nullptr) << scenario;
    const StreamItem& last = items.back().item;
    ASSERT_FALSE(last.has_value()) << scenario;
    EXPECT_EQ(last.error().kind, AiErrorKind::Transport);
    // Written as i + 1 < size so that the unsigned arithmetic cannot wrap, as size - 1 would on an
    // empty list.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(items[i].item.has_value());
  }
}

// Regression: an error the service sent after the reply had begun was
// dropped, and the stream ended in "connection closed before the end of the
// reply". It is the stream's error event, and the stream's one outcome.
TEST_P(NuvixLiveServer, ErrorSentInTheMiddleOfTheStreamIsTheOutcome) {
  const auto items = drain(*at("servererror")->stream(hello()));
  ASSERT_FALSE(items.empty());
  // An error reported by the service is an event inside a valid item. Error items are for failures
  // of the transfer itself, so none may appear here.
  for (const auto& i : items) ASSERT_TRUE(i.item.has_value()) << ai_error_display(i.item.error());
  EXPECT_EQ(done_of(items), nullptr);
  const auto* error = std::get_if<StreamError>(&*items.back().item);
  ASSERT_NE(error, nullptr);
  switch (GetParam()) {
    case Kind::Anthropic:
      EXPECT_EQ(error->message, "overloaded_error: Overloaded");
      EXPECT_EQ(error->kind, "overloaded_error");
      break;
    case Kind::OpenAi:
      EXPECT_EQ(error->message, "server_error: The server had an error");
      EXPECT_EQ(error->kind, "server_error");
      break;
    case Kind::Ollama:
      EXPECT_EQ(error->message, "model runner has unexpectedly stopped");
      // Ollama's error has no type to report, so kind stays empty and the message stands without a
      // prefix.
      EXPECT_EQ(error->kind, std::nullopt);
      break;
  }
}

// Regression: a whole reply followed by a connection closed without the
// transfer's clean end gave Done and then an error.
TEST_P(NuvixLiveServer, WholeReplyThenAnUncleanCloseEndsOnceWithDone) {
  const auto items = drain(*at("donecut")->stream(hello()));
  ASSERT_FALSE(items.empty());
  for (const auto& i : items) ASSERT_TRUE(i.item.has_value()) << ai_error_display(i.item.error());
  EXPECT_EQ(text_of(items), "Hello");
  EXPECT_TRUE(std::holds_alternative<Done>(*items.back().item));
  // Counts as well as checking the last item, because an earlier second Done would pass the check
  // above.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const Timed& i) { return std::holds_alternative<Done>(*i.item); }),
            1);
}

// The full "Hello" shows that skipping the bad event loses none of the text around it.
TEST_P(NuvixLiveServer, MalformedEventInTheMiddleIsSkipped) {
  const auto items = drain(*at("malformed")->stream(hello()));
  for (const auto& i : items) ASSERT_TRUE(i.item.has_value()) << ai_error_display(i.item.error());
  EXPECT_EQ(text_of(items), "Hello");
  EXPECT_NE(done_of(items), nullptr);
}

TEST_P(NuvixLiveServer, InvalidUtf8EndsTheStreamWithATransportError) {
  const auto items = drain(*at("badutf8")->stream(hello()));
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().item.has_value());
  // The prefix names the framing that was being read: newline-delimited JSON for Ollama,
  // server-sent events for the other two.
  const std::string prefix = GetParam() == Kind::Ollama ? "ollama ndjson: " : "sse read: ";
  EXPECT_EQ(items.back().item.error().message, prefix + "stream did not contain valid UTF-8");
}

// Covers the two ways to use the client without blocking in it: a callback for a whole reply, and
// polling with a waker for a stream.
TEST_P(NuvixLiveServer, AsynchronousCallsReportThroughCallbacksAndWakers) {
  std::promise<CompletionResult> promise;
  auto completion = at("ok")->complete(hello());
  // The callback may run before get_future() is called below; the promise keeps the value until
  // then.
  completion->start([&](CompletionResult r) { promise.set_value(std::move(r)); });
  auto future = promise.get_future();
  // The limit turns a callback that never comes into a failed test instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto async_result = future.get();
  ASSERT_TRUE(async_result.has_value()) << ai_error_display(async_result.error());

  auto stream = at("ok")->stream(hello());
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  // The waker only counts and notifies. Items are taken by the poll loop below, on the test's own
  // thread.
  stream->set_waker([&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  std::string text;
  bool done = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done && Clock::now() < deadline) {
    auto poll = stream->poll();
    if (poll.state == EventStream::PollState::Ended) break;
    if (poll.state == EventStream::PollState::Pending) {
      std::unique_lock lock(m);
      // A wake that falls between poll() and this wait would go unnoticed, so the wait is limited:
      // at worst 100 ms pass before the loop polls again.
      cv.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    ASSERT_TRUE(poll.item->has_value());
    // Two layers come off here: the optional around the item, then the result around the event.
    if (const auto* d = std::get_if<TextDelta>(&**poll.item)) text += d->text;
    done |= std::holds_alternative<Done>(**poll.item);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(text, "Hello");
  EXPECT_GT(wakes, 0);
}

TEST_P(NuvixLiveServer, UnreachableServerIsATransportErrorNamingTheProvider) {
  // A port that was just free: nothing listens there.
  auto provider = make("http://127.0.0.1:1");
  auto result = provider->complete(hello())->wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AiErrorKind::Transport);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(result.error().message.rfind(std::string(kind_name(GetParam())) + ": ", 0), 0u);
  EXPECT_EQ(ai_error_display(result.error()).find("sk-test-secret"), std::string::npos);
}

// Pads to five digits, so 7 becomes "00007". The buffer holds seven characters and the terminator,
// enough for the indices used here.
std::string fmt_index(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05d", i);
  return buf;
}

// A suite of its own for tests that fix their provider. The suite hooks run again for it, giving
// it its own server and log. Its TEST_F tests have no parameter, so they must not call make() or
// at(), which reach GetParam().
class NuvixLiveServerSingle : public NuvixLiveServer {};

// The generator gives each case a readable suffix; GoogleTest requires these to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Providers, NuvixLiveServer, ::testing::Values(Kind::Anthropic, Kind::OpenAi, Kind::Ollama),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// A consumer that does not read while the server floods: the transfer is
// paused at the bounded queue and resumed when the consumer catches up,
// with every delta delivered once and in order.
TEST_F(NuvixLiveServerSingle, SlowConsumerPausesAndResumesTheTransfer) {
  ProviderConfig config("m", NoCredentials{});
  config.base_url = server_->base("flood");
  auto provider = *openai_provider_new(config, *driver_);
  AiRequest r;
  r.messages.push_back(AiMessage::user("go"));
  auto stream = provider->stream(r);
  auto first = stream->next();  // sends the request
  ASSERT_TRUE(first && first->has_value());
  // Nothing is read during this time, so the server's output has to pile up before the loop below
  // starts to drain it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int expected = 0;
  bool done = false;
  // Returns void because ASSERT macros need that. A fatal failure leaves only this lambda, not the
  // test.
  auto check = [&](const StreamItem& item) {
    ASSERT_TRUE(item.has_value()) << ai_error_display(item.error());
    if (const auto* d = std::get_if<TextDelta>(&*item)) {
      // Each delta begins with its index, so the third must begin with "00002". A lost, repeated
      // or swapped delta breaks the match at that point.
      ASSERT_EQ(d->text.substr(0, 5), fmt_index(expected));
      ++expected;
    }
    done |= std::holds_alternative<Done>(*item);
  };
  // The item taken before the pause counts too; without it the expected index would be one behind.
  check(*first);
  while (auto item = stream->next()) check(*item);
  EXPECT_EQ(expected, 2000);
  EXPECT_TRUE(done);
}

// Regression: "http://LOCALHOST" was refused as not loopback, so a key
// could not be sent to a local server named in capitals.
TEST_F(NuvixLiveServerSingle, KeyGoesToLoopbackNamedInAnyCase) {
  ProviderConfig config("m", ApiKey{"sk-local"});
  // Built by hand because base() writes the address in digits, and the host name is the point
  // here.
  config.base_url = "http://LOCALHOST:" + std::to_string(server_->port()) + "/upper";
  auto provider = *openai_provider_new(config, *driver_);
  AiRequest r;
  r.messages.push_back(AiMessage::user("go"));
  auto result = provider->complete(r)->wait();
  ASSERT_TRUE(result.has_value()) << ai_error_display(result.error());
  ASSERT_FALSE(server_->requests("upper").empty());
  EXPECT_EQ(server_->requests("upper").back()["headers"]["authorization"], "Bearer sk-local");
}

// An empty option is a value, not a missing one: it must neither fall back to the default version
// nor drop the header.
TEST_F(NuvixLiveServerSingle, EmptyHeaderValuesAreSentAsWritten) {
  ProviderConfig config("m", ApiKey{"k"});
  config.base_url = server_->base("version");
  auto provider = *anthropic_provider_new(config, *driver_);
  AiRequest r;
  r.options = Json{{"anthropicVersion", ""}};
  ASSERT_TRUE(provider->complete(r)->wait().has_value());
  const Json headers = server_->requests("version").back()["headers"];
  // Tells a header sent empty from one not sent at all.
  ASSERT_TRUE(headers.contains("anthropic-version"));
  EXPECT_EQ(headers["anthropic-version"], "");
}

// The transfer itself worked, so the error is of kind Provider and not Transport.
TEST_P(NuvixLiveServer, SuccessBodyThatIsNotJsonIsADecodeError) {
  auto result = at("notjson")->complete(hello())->wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AiErrorKind::Provider);
  EXPECT_EQ(result.error().message.rfind(std::string(kind_name(GetParam())) + " decode: ", 0), 0u);
}

// Regression: dropping the last handle on the HTTP client from inside a
// completion callback (which runs on the client's own worker thread) once
// tried to join that thread from itself.
TEST_F(NuvixLiveServerSingle, EverythingMayBeDroppedInsideTheCallback) {
  // Keeps the provider and the running completion in one object, so that the callback can let go
  // of both.
  struct Holder {
    std::shared_ptr<AiProvider> provider;
    std::unique_ptr<Completion> completion;
  };
  auto holder = std::make_shared<Holder>();
  ProviderConfig config("m", NoCredentials{});
  config.base_url = server_->base("ok");
  holder->provider = *openai_provider_new(config);  // with a driver of its own
  AiRequest r;
  r.messages.push_back(AiMessage::user("go"));
  holder->completion = holder->provider->complete(r);
  std::promise<bool> finished;
  // The callback holds its own copy of the pointer, which keeps the holder alive after the test
  // has dropped its own.
  holder->completion->start([&finished, holder](CompletionResult result) mutable {
    holder->completion.reset();
    holder->provider.reset();
    // Set last, so the test thread goes on only after both objects have been dropped on the
    // worker.
    finished.set_value(result.has_value());
  });
  holder.reset();
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

// Checks the refusal on whole and streamed calls, then the URL rule by itself: https may carry a
// key to any host, plain http only to loopback.
TEST(NuvixKeySafety, KeyIsNeverSentOverPlainHttpToAnotherHost) {
  auto driver = *HttpDriver::create();
  ProviderConfig config("m", ApiKey{"sk-secret"});
  config.base_url = "http://192.0.2.1:9";
  auto anthropic = *anthropic_provider_new(config, driver);
  auto openai = *openai_provider_new(config, driver);
  // The cast to the common base gives the list one element type. The two providers above keep the
  // objects alive, as these are plain pointers.
  for (const AiProvider* p : {static_cast<const AiProvider*>(anthropic.get()), static_cast<const AiProvider*>(openai.get())}) {
    AiRequest r;
    r.messages.push_back(AiMessage::user("hi"));
    auto whole = p->complete(r)->wait();
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind, AiErrorKind::Transport);
    EXPECT_NE(whole.error().message.find("refusing to send the API key over plain http"), std::string::npos);
    // The refusal must not quote the key it protects.
    EXPECT_EQ(whole.error().message.find("sk-secret"), std::string::npos);
    auto item = p->stream(r)->next();
    ASSERT_TRUE(item && !item->has_value());
    EXPECT_EQ(item->error().kind, AiErrorKind::Transport);
  }
  EXPECT_TRUE(url_may_carry_secret("https://api.example.com"));
  EXPECT_TRUE(url_may_carry_secret("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(url_may_carry_secret("http://localhost:11434"));
  EXPECT_TRUE(url_may_carry_secret("http://LOCALHOST:11434"));  // host names know no case
  EXPECT_TRUE(url_may_carry_secret("HTTP://LocalHost"));
  EXPECT_TRUE(url_may_carry_secret("http://[::1]:80"));
  // A name that merely begins with "127." is a host name, not a loopback address.
  EXPECT_FALSE(url_may_carry_secret("http://127.evil.example"));
  // A private network address is still another machine, so it does not count as loopback.
  EXPECT_FALSE(url_may_carry_secret("http://10.0.0.1"));
  // Text that cannot be read as a URL gets the strict answer.
  EXPECT_FALSE(url_may_carry_secret("not a url"));
}

// Getting the credential error, and not a transport error, shows that the check comes before any
// connection.
TEST(NuvixKeySafety, WrongCredentialsAreRefusedBeforeAnythingIsSent) {
  auto driver = *HttpDriver::create();
  ProviderConfig config("m", NoCredentials{});
  config.base_url = "http://127.0.0.1:1";
  auto anthropic = *anthropic_provider_new(config, driver);
  AiRequest r;
  auto result = anthropic->complete(r)->wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ai_error_display(result.error()),
            "authentication failed for provider anthropic: Anthropic provider requires an API key credential");
  auto stream = anthropic->stream(r);
  auto item = stream->next();
  ASSERT_TRUE(item && !item->has_value());
  EXPECT_FALSE(stream->next().has_value());

  // OpenAI accepts a key or no credentials at all, so it takes a third kind to be refused.
  config.credentials = AwsCredentials{};
  auto openai = *openai_provider_new(config, driver);
  result = openai->complete(r)->wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "OpenAI provider requires ApiKey or None credentials");
}

// Runs only when NUVIX_OLLAMA_URL names a real server (and NUVIX_OLLAMA_MODEL a pulled model).
TEST(NuvixRealOllama, AnswersAShortPrompt) {
  const char* url = std::getenv("NUVIX_OLLAMA_URL");
  const char* model = std::getenv("NUVIX_OLLAMA_MODEL");
  // The skip returns from the test, so neither null pointer reaches the configuration below.
  if (url == nullptr || model == nullptr) GTEST_SKIP() << "set NUVIX_OLLAMA_URL and NUVIX_OLLAMA_MODEL";
  ProviderConfig config(model, NoCredentials{});
  config.base_url = url;
  auto provider = *ollama_provider_new(config);
  AiRequest r;
  r.messages.push_back(AiMessage::user("Say hello in one word."));
  // Keeps the run short. Reaching the limit would be fine too, since the test asks only for Done
  // and not for a stop reason.
  r.max_tokens = 16;
  auto stream = provider->stream(r);
  bool done = false;
  while (auto item = stream->next()) {
    ASSERT_TRUE(item->has_value()) << ai_error_display(item->error());
    done |= std::holds_alternative<Done>(**item);
  }
  EXPECT_TRUE(done);
}

}  // namespace
