// The settings window's "check" against a fake chat service on 127.0.0.1:
// a reply shows its preview and the model the service names, a refusal
// shows the error without the key, a silent service ends at the time-out,
// and a second check replaces the first so its late answer is never seen.
#include "app/settings/settings_probe.hpp"

#include "ai/ai_config.hpp"
#include "hub/tests/fake_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
using hub::testing::FakeHub;
using hub::testing::ScriptedReply;
using hub::testing::SeenRequest;

// A text that appears nowhere else, so finding it in a result means the key leaked. The /denied/
// reply repeats it on purpose.
constexpr std::string_view canary_key = "sk-probe-canary-4242";

// The text goes through dump(), which adds the quotes and escapes, so the line break in "  OK \n"
// stays valid JSON. The model is pasted in as it is and must not hold characters that need
// escaping.
std::string chat_reply(std::string_view model, std::string_view text) {
  return R"({"id":"c1","model":")" + std::string(model) +
         R"(","choices":[{"index":0,"message":{"role":"assistant","content":)" + nlohmann::json(text).dump() +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
}

// The scenario becomes the first part of the endpoint's path: "ok" gives the server's address
// followed by /ok/v1, and ProbeTest::answer picks its reply by that prefix. Tests can so choose a
// behaviour without changing the server.
ai::AiConfig openai_at(const FakeHub& server, std::string_view scenario) {
  ai::AiConfig config;
  config.settings = ai::ai_config_default();
  config.settings.provider = "openai";
  config.settings.model = "gpt-configured";
  config.settings.openai_endpoint = server.url() + "/" + std::string(scenario) + "/v1";
  config.settings.openai_api_key = std::string(canary_key);
  return config;
}

// Waits for the probe's answer without blocking the way the window does.
std::optional<ProbeResult> answer_of(BrainProbe& probe, std::chrono::seconds limit = 20s) {
  // Polls every 10 ms up to the limit. If nothing has come by then the result is empty, which the
  // callers' ASSERT_TRUE turns into a failure instead of a hang.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (probe_pending(probe) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return probe.result;
}

class ProbeTest : public ::testing::Test {
protected:
  // An empty model in the /long/ reply stands for a service that does not name one. The /silent/
  // reply is held back for 2500 ms, and the time-out and late-answer tests choose their waits
  // around that number.
  ScriptedReply answer(const SeenRequest& r) {
    if (r.target.starts_with("/ok/")) return {200, "application/json", chat_reply("gpt-versioned-2", "  OK \n")};
    if (r.target.starts_with("/long/"))
      return {200, "application/json", chat_reply("", std::string(100, 'x'))};
    if (r.target.starts_with("/denied/"))
      return {401, "application/json",
              R"({"error":{"message":"bad key )" + std::string(canary_key) + R"("}})"};
    if (r.target.starts_with("/silent/")) return {200, "application/json", chat_reply("late", "late"), {}, 2500ms};
    return {404, "text/plain", "no"};
  }
  FakeHub server{[this](const SeenRequest& r) { return answer(r); }};
  // Atomic because the callback can run on the probe's thread while the test reads the count on
  // its own.
  std::atomic<int> repaints{0};
  std::function<void()> repaint = [this] { ++repaints; };
};

TEST_F(ProbeTest, AReplyShowsTheServicesModelAndTheTrimmedPreview) {
  auto probe = start_brain_probe(openai_at(server, "ok"), repaint);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->label, "Daemon");
  auto result = answer_of(*probe);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_TRUE(result->text.starts_with("✓ Daemon: gpt-versioned-2 replied in ")) << result->text;
  EXPECT_TRUE(result->text.ends_with("ms — OK")) << result->text;
  EXPECT_GE(repaints.load(), 1);
  // Once answered, the window has nothing left to wait for.
  EXPECT_FALSE(probe_pending(*probe));
  // The one small message: the fixed prompt, 16 tokens at most.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "gpt-configured");
  EXPECT_EQ(body["messages"][0]["content"], "You are a connectivity probe. Reply with exactly: OK");
  EXPECT_EQ(body["messages"][1]["content"], "ping");
  // The limit may be sent under either field name. If neither is there the value is 0 and the
  // check fails.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 16);
}

TEST_F(ProbeTest, ALongReplyIsCutAndTheConfiguredModelStandsInForAMissingName) {
  auto probe = start_brain_probe(openai_at(server, "long"), repaint);
  ASSERT_TRUE(probe);
  auto result = answer_of(*probe);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->text.starts_with("✓ Daemon: gpt-configured replied in ")) << result->text;
  EXPECT_TRUE(result->text.ends_with("ms — " + std::string(40, 'x'))) << result->text;
}

TEST_F(ProbeTest, ARefusalShowsTheErrorWithoutTheKey) {
  auto probe = start_brain_probe(openai_at(server, "denied"), repaint);
  ASSERT_TRUE(probe);
  auto result = answer_of(*probe);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_TRUE(result->text.starts_with("⨯ Daemon: ")) << result->text;
  // The status code has to survive while the key is taken out, so a result that merely hid the
  // whole error would fail here.
  EXPECT_NE(result->text.find("401"), std::string::npos) << result->text;
  EXPECT_EQ(result->text.find(canary_key), std::string::npos) << result->text;
}

TEST_F(ProbeTest, ASilentServiceEndsAtTheTimeOut) {
  auto probe = start_brain_probe(openai_at(server, "silent"), repaint, 300ms);
  ASSERT_TRUE(probe);
  // The probe gives up after 300 ms, this wait ends at 2 s and the service replies at 2.5 s. An
  // answer inside the wait can therefore only be the time-out, not the late reply.
  auto result = answer_of(*probe, 2s);
  ASSERT_TRUE(result) << "no answer before the service's own reply";
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->text.find("timed out"), std::string::npos) << result->text;
}

TEST_F(ProbeTest, ASecondCheckReplacesTheFirstAndItsLateAnswerIsDropped) {
  std::optional<BrainProbe> probe = start_brain_probe(openai_at(server, "silent"), repaint);
  ASSERT_TRUE(probe);
  // A weak pointer, so the test itself does not keep the first channel alive. If the first thread
  // has already let go of it, lock() gives null and the check below is skipped.
  std::weak_ptr<base::Channel<ProbeResult>> first = probe->channel;
  // As the window does: let go of the first, then start the second.
  probe.reset();
  probe = start_brain_probe(openai_at(server, "ok"), repaint);
  ASSERT_TRUE(probe);
  auto result = answer_of(*probe);
  ASSERT_TRUE(result);
  EXPECT_NE(result->text.find("gpt-versioned-2"), std::string::npos);
  // The first thread still holds its end; its answer lands nowhere.
  if (auto channel = first.lock()) {
    EXPECT_TRUE(channel->closed());
  }
  // Longer than the 2500 ms the first service holds its reply, so the late answer has had time to
  // arrive before the text is compared again.
  std::this_thread::sleep_for(2700ms);
  EXPECT_EQ(probe->result->text, result->text);
}

TEST_F(ProbeTest, ABrainThatCannotBeBuiltSaysWhy) {
  ai::AiConfig config = openai_at(server, "ok");
  config.settings.provider = "anthropic";
  config.settings.anthropic_api_key.reset();
  // The configuration error comes back as an ordinary result through the same probe, so the window
  // needs no second way to show it. The server has seen no request, so the failure comes before
  // anything is sent.
  auto probe = start_brain_probe(config, repaint);
  ASSERT_TRUE(probe);
  auto result = answer_of(*probe);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "⨯ Daemon: config: anthropic: no API key configured");
  EXPECT_TRUE(server.seen().empty());
}

TEST(ProbePreview, TrimsFallsBackAndCutsByCharacters) {
  // Blank counts as empty for both texts: the reply is used first, then a note if there was only
  // thinking, then "(empty reply)". The 40 character cut applies to the note too, which is why it
  // ends in "thi". The accented case takes two bytes a letter, so a cut at 40 bytes would leave 20
  // letters instead of 40.
  struct Case {
    std::string text, thinking, want;
  } cases[] = {
      {"  OK \n", "", "OK"},
      {"", "hmm", "(no content — model spent the budget thi"},
      {" \t", "  ", "(empty reply)"},
      {std::string(100, 'y'), "", std::string(40, 'y')},
      {"ééééééééééééééééééééééééééééééééééééééééééé", "", "éééééééééééééééééééééééééééééééééééééééé"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_preview(c.text, c.thinking), c.want) << c.text;
}

}  // namespace
}  // namespace tolvane::app
