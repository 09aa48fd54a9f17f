// Building a role's handle (kinds, keys, addresses, error texts), the
// mapping of library errors, and the two adapters the handle's calls are
// made of, driven by a scripted provider.
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nuvix_providers/openai.hpp>

#include "ai/hub_link.hpp"
#include "ai/model_handle.hpp"
#include "ai/pump_stream.hpp"

namespace tolvane::ai {
namespace {

using nuvix_ai::AiError;
using nuvix_ai::StreamItem;

// Builds handles from settings and compares their labels, keys, addresses and error texts, then
// drives the complete and stream adapters with a scripted provider. ScriptedProvider replays a
// fixed list of items through a PumpStream with a pause before each, so that time-outs, early
// stops and errors happen on demand. Its two calls open the same script, complete by way of
// completion_over_stream. The pump function holds a plain pointer to the provider, which must
// therefore outlive its streams.
ProviderSettings settings(std::string provider) {
  ProviderSettings s = ai_config_default();
  s.provider = std::move(provider);
  return s;
}

TEST(BuildAiProvider, ErrorsAndChoices) {
  // The quote and the line break in the name must come out escaped, which keeps the message on one
  // line.
  auto unknown = build_ai_provider(settings("claud\"\n"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ai_call_error_display(unknown.error()),
            "config: unknown AI provider: \"claud\\\"\\n\". Expected one of: auto, zintap, morvale, ollama, anthropic, "
            "openai, openrouter, bedrock");

  ProviderSettings anthropic = settings("anthropic");
  // An empty key is refused like a missing one, while the blanks below pass: the check is for
  // emptiness, without trimming.
  anthropic.anthropic_api_key = "";
  EXPECT_EQ(ai_call_error_display(build_ai_provider(anthropic).error()), "config: anthropic: no API key configured");
  anthropic.anthropic_api_key = "  ";
  ASSERT_TRUE(build_ai_provider(anthropic)) << "a key of blanks counts as present";

  // No key is set here and the build still succeeds, unlike for anthropic. The label shows the
  // default model, as the settings name none.
  auto openai = build_ai_provider(settings("openai"));
  ASSERT_TRUE(openai);
  EXPECT_EQ((*openai)->label(), "openai :: gpt-4o");

  ProviderSettings router = settings("OR");
  EXPECT_EQ(ai_call_error_display(build_ai_provider(router).error()),
            "config: openrouter: no API key \u2014 set [ai] openrouter_api_key or $OPENROUTER_API_KEY");
  router.openrouter_api_key = "k";
  // The blanks, the closing slash and the /v1 part must all be gone from the base address below.
  router.openrouter_endpoint = "  https://openrouter.example/api/v1/ ";
  auto built = build_ai_provider(router);
  ASSERT_TRUE(built);
  auto inner = (*built)->provider();
  ASSERT_TRUE(inner);
  // The cast to a reference throws when the provider is of another class, so this line checks the
  // class as well as the address.
  EXPECT_EQ(dynamic_cast<const nuvix_providers::OpenAiProvider&>(**inner).base_url(), "https://openrouter.example/api");

  ProviderSettings bedrock = settings("bedrock");
  bedrock.bedrock_region = "";
  // Only the access key is set, without its secret, so the credentials must fall back to the
  // default provider chain and carry no half pair.
  bedrock.bedrock_access_key = "AKID";
  auto b = build_ai_provider(bedrock);
  ASSERT_TRUE(b);
  const auto& aws = std::get<nuvix_ai::AwsCredentials>((*b)->bedrock_config()->credentials);
  EXPECT_EQ(aws.region, "us-east-1");
  EXPECT_TRUE(aws.use_default_provider);
  EXPECT_FALSE(aws.access_key) << "one key alone is dropped";
  EXPECT_EQ((*b)->label(), "bedrock :: us.anthropic.claude-sonnet-5");

  // The assignment changes a flag outside the test, so it is set here rather than taken as given.
  hosted_models_available() = false;
  EXPECT_EQ(ai_call_error_display(build_ai_provider(settings("morvale")).error()),
            "config: Your Morvale's AI can't be reached from tolvane yet. The Daemon uses the model on this computer "
            "until it can.");
  EXPECT_EQ((*build_ai_provider(settings("zintap")))->label(), "zintap :: ");
}

TEST(BuildAiProvider, TheBedrockProviderIsCreatedOnceWhateverTheRaceOfFirstCalls) {
  ProviderSettings bedrock = settings("bedrock");
  bedrock.bedrock_access_key = "AKID";
  bedrock.bedrock_secret_key = "secret";
  auto handle = *build_ai_provider(bedrock);
  // Sized before the threads start, so each thread writes an element of its own and no lock is
  // needed.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = handle->provider()->get(); });
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  // Needed beside the loop, which eight null pointers would also pass.
  EXPECT_NE(seen[0], nullptr);
}

TEST(RoleProvider, OffAndPrefixedErrors) {
  AiConfig c;
  c.settings = settings("claud");
  // Gate alone gets a provider of its own; brain has none and falls back to the general claud,
  // which is unknown.
  c.roles[static_cast<std::size_t>(AiRole::Gate)].provider = "none";
  auto gate = role_provider(c, AiRole::Gate);
  ASSERT_TRUE(gate);
  // Two layers are checked: the call succeeds, and the handle inside is empty. A role switched off
  // is not an error.
  EXPECT_FALSE(*gate);
  auto brain = role_provider(c, AiRole::Brain);
  ASSERT_FALSE(brain);
  // The prefix config: appears twice because the role's message wraps the complete text of the
  // inner error.
  EXPECT_EQ(ai_call_error_display(brain.error()),
            "config: brain (claud): config: unknown AI provider: \"claud\". Expected one of: auto, zintap, morvale, "
            "ollama, anthropic, openai, openrouter, bedrock");
}

TEST(MapAiError, Table) {
  // Built by hand without a provider name, so that the shorter text, with no "by provider", is
  // covered too.
  AiError rate;
  rate.kind = nuvix_ai::AiErrorKind::RateLimited;
  struct Case {
    AiError error;
    const char* shown;
  } cases[] = {
      {AiError::http("openai", 500, "boom"), "HTTP 500: boom"},
      {AiError::transport("connection refused"), "network: connection refused"},
      {AiError::authentication("anthropic", "auth failed (401): no"), "config: auth failed (401): no"},
      {rate, "network: rate limited"},
      {AiError::rate_limited_by("bedrock", std::nullopt), "network: rate limited by provider bedrock"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_call_error_display(map_ai_error(c.error)), c.shown);
}

// A provider whose reply is a script of items, each after a pause.
class ScriptedProvider final : public nuvix_ai::AiProvider {
public:
  ScriptedProvider(std::vector<StreamItem> items, std::chrono::milliseconds pause) : items_(std::move(items)), pause_(pause) {}
  std::string_view name() const override { return "scripted"; }
  std::span<const std::uint8_t> capabilities() const override { return {}; }
  // The request does not influence the script, so tests can pass an empty one.
  std::unique_ptr<nuvix_ai::Completion> complete(nuvix_ai::AiRequest request) const override {
    return completion_over_stream([this, request] { return open(); }, "ended early");
  }
  std::unique_ptr<nuvix_ai::EventStream> stream(nuvix_ai::AiRequest) const override { return open(); }

  // Mutable because the const calls count through it, and atomic because a test may read it while
  // the pump function runs.
  mutable std::atomic<int> emitted{0};

private:
  std::unique_ptr<PumpStream> open() const {
    return std::make_unique<PumpStream>("test:script", [this](PumpStream::Port& port) {
      for (const auto& item : items_) {
        // The pause is slept in steps of 5 ms so that a stop is noticed early: 1500 ms takes up to
        // 300 steps. A pause of zero skips the loop.
        for (auto waited = std::chrono::milliseconds(0); waited < pause_ && !port.stopped();
             waited += std::chrono::milliseconds(5))
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Checked again after the pause, so an item that fell due during a stop is neither emitted
        // nor counted.
        if (port.stopped()) return;
        port.emit(item);
        ++emitted;
      }
    });
  }
  std::vector<StreamItem> items_;
  std::chrono::milliseconds pause_;
};

// Only the content is filled in; the model stays empty, which the last test relies on.
nuvix_ai::Done done_with(std::vector<std::string> texts) {
  nuvix_ai::Done d;
  for (auto& t : texts) d.response.content.push_back(nuvix_ai::TextPart{t});
  return d;
}

TEST(Adapters, CompleteWithTimeout) {
  // The one item comes no sooner than 1500 ms, half a second after the limit, so the time-out wins
  // without a close race.
  ScriptedProvider slow({done_with({"late"})}, std::chrono::milliseconds(1500));
  auto timed_out = complete_with_timeout(slow, {}, std::chrono::seconds(1));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(ai_call_error_display(timed_out.error()), "network: request timed out after 1s");

  ScriptedProvider fast({done_with({"ok"})}, std::chrono::milliseconds(0));
  auto reply = complete_with_timeout(fast, {}, std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<nuvix_ai::TextPart>(reply->content[0]).text, "ok");

  // The error is the only item, and its HTTP status must survive the way through the adapter.
  ScriptedProvider failing({std::unexpected(AiError::http("x", 502, "bad gateway"))}, std::chrono::milliseconds(0));
  EXPECT_EQ(ai_call_error_display(complete_with_timeout(failing, {}, std::chrono::seconds(5)).error()),
            "HTTP 502: bad gateway");
}

TEST(Adapters, StreamText) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view t) {
    // The piece is copied, as a view need not outlast the call.
    got.emplace_back(t);
    return true;
  };
  // With no deltas before it, the final reply supplies the text: its two blocks arrive joined as
  // one piece, and the usage item causes no call.
  ScriptedProvider only_done({nuvix_ai::Usage{}, done_with({"Hel", "lo"})}, std::chrono::milliseconds(0));
  ASSERT_TRUE(stream_text(only_done, {}, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"Hello"}));

  got.clear();
  // The empty delta is not passed on, and the ab of the final reply is not delivered again after a
  // and b.
  ScriptedProvider deltas({nuvix_ai::TextDelta{"a"}, nuvix_ai::TextDelta{""}, nuvix_ai::TextDelta{"b"},
                           done_with({"ab"})},
                          std::chrono::milliseconds(0));
  ASSERT_TRUE(stream_text(deltas, {}, collect));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  got.clear();
  ScriptedProvider long_one({nuvix_ai::TextDelta{"1"}, nuvix_ai::TextDelta{"2"}, nuvix_ai::TextDelta{"3"}},
                            std::chrono::milliseconds(50));
  // Stopping from the callback counts as success, even though no final reply was read.
  ASSERT_TRUE(stream_text(long_one, {}, [&](std::string_view t) {
    got.emplace_back(t);
    return false;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"1"}));
  // One item more than was delivered is allowed, since the pump may have emitted the second before
  // it noticed the stop.
  EXPECT_LE(long_one.emitted.load(), 2) << "no further pieces are read once on_text says stop";

  // A piece delivered earlier does not turn the later stream error into a success.
  ScriptedProvider broken({nuvix_ai::TextDelta{"a"}, nuvix_ai::StreamError{"response error", std::nullopt}},
                          std::chrono::milliseconds(0));
  EXPECT_EQ(ai_call_error_display(stream_text(broken, {}, collect).error()), "network: response error");
}

// A role's call through a handle: its time-out in whole seconds, and no
// deadline at all when the time-out is too long for the clock.
TEST(Adapters, RoleCallsKeepTheirTimeOut) {
  auto slow = std::make_shared<ScriptedProvider>(std::vector<StreamItem>{done_with({"late"})},
                                                 std::chrono::milliseconds(1500));
  ModelHandle handle(ProviderKind::OpenAI, "m", slow, std::nullopt);
  RoleRequest request;
  request.model = "m";
  request.messages = {{.text = "hi", .cache = false, .role = MessageRole::User}};
  request.timeout = {1, 0};
  auto timed_out = handle.complete(request);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(ai_call_error_display(timed_out.error()), "network: request timed out after 1s");

  // role_timeout_duration turns this into the largest duration, which must mean no deadline; added
  // to the present time it would overflow.
  request.timeout = {std::numeric_limits<std::uint64_t>::max(), 0};
  // The same provider serves again, because each call replays the script from its start. The reply
  // needs 1500 ms, longer than the limit that just failed.
  auto reply = handle.complete(request);
  ASSERT_TRUE(reply) << ai_call_error_display(reply.error());
  EXPECT_EQ(reply->text, "late");
  EXPECT_EQ(reply->model, "m") << "the scripted reply names no model";
}

}  // namespace
}  // namespace tolvane::ai
