// The companion's main loop over real channels, a real chat log and
// budget, with a scripted brain: what a spoken reply leaves behind, turns
// the budget refuses, the origin and depth of follow-ups, a direct turn
// from the terminal, a reflection asked for, the loop asleep until
// something is due, and four hundred turns that keep compacting without
// losing one of the user's messages.
#include "daemon/companion.hpp"

#include "daemon/chat_upkeep.hpp"
#include "daemon/tests/loop_rig.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::BrainCall;
using testing::eventually;
using testing::LoopRig;
using testing::speaking;

// Runs the loop on a LoopRig: a test sets hooks, budget and scripted answers, calls start(), sends
// commands, waits with eventually() for a visible effect, and calls finish() before the detailed
// checks. Commands are handled in the order sent, so the effect of a later one shows that an
// earlier one has been dealt with. Results are read from the chat in memory, from the brain's
// recorded calls, or from chat.jsonl, where lines that do not parse are skipped. Later tests put a
// fake model behind the gate and check the adapter that loop_brain() wraps round a real Brain.
std::vector<ChatMessage> logged(const LoopRig& rig) {
  std::vector<ChatMessage> lines;
  std::ifstream file(rig.home() / "daemon" / "chat.jsonl");
  for (std::string line; std::getline(file, line);)
    if (auto message = read_chat_message(line)) lines.push_back(*message);
  return lines;
}

// The default usage costs $0.00125: 1,000 input tokens at $1 per million make $0.00100, and 50
// output tokens at $5 make $0.00025.
TurnReply priced(std::string text, std::uint32_t input = 1000) {
  TurnReply reply = speaking(std::move(text));
  reply.model = "claude-haiku-4-5";
  reply.usage = ReplyUsage{input, 50, 0, 0};
  return reply;
}

TEST(CompanionLoop, ASpokenReplyIsLoggedShownAndCountedWithItsUsageLine) {
  LoopRig rig;
  rig.brain->answer = [](const BrainCall&) -> TurnResult { return priced("here"); };
  rig.start();
  rig.send(UserMessage{"are you there?"});
  // The reply and its usage line make two. The user's message is not among them: sending the
  // command does not log it, and this test does not push it.
  ASSERT_TRUE(eventually([&] { return logged(rig).size() == 2; }));
  rig.finish();
  const std::vector<ChatMessage> lines = logged(rig);
  EXPECT_EQ(lines[0].speaker, ChatSpeaker::Daemon);
  EXPECT_EQ(lines[0].body, "here");
  EXPECT_EQ(lines[0].trigger, "user");
  EXPECT_EQ(lines[1].speaker, ChatSpeaker::System);
  EXPECT_EQ(lines[1].body, "📊 claude-haiku-4-5 · in:1000 out:50 cache_r:0 cache_w:0 ≈$0.00125");
  ASSERT_EQ(rig.brain->calls().size(), 1u);
  EXPECT_TRUE(rig.brain->calls()[0].force);  // the gate is off: every message must be answered
  std::lock_guard lock(rig.chat->mutex);
  EXPECT_EQ(rig.chat->chat.size(), 2u);
  EXPECT_EQ(rig.chat->face_state, static_cast<std::uint8_t>(CompanionStatus::Spoke));
  // Two lines were added but one is unread: the usage line does not count.
  EXPECT_EQ(rig.chat->unread, 1);
  EXPECT_EQ(rig.chat->call_count, 1u);
  EXPECT_EQ(rig.chat->input_tokens, 1000u);
  EXPECT_NEAR(rig.chat->cost_usd, 0.00125, 1e-12);
  EXPECT_GT(rig.loop.budget->snapshot().spent_usd, 0.0);
}

TEST(CompanionLoop, ARefusedDirectTurnSaysSoOnceAndARefusedAmbientOneLeavesNoTrace) {
  LoopRig rig;
  // A limit of one call, already used up, refuses every turn. The 1,000.0 is far from reached, so
  // the hint in the chat has to name the call budget.
  rig.loop.budget = std::make_shared<DailyBudget>(std::nullopt, 1000.0, 1);
  rig.loop.budget->count_call();
  rig.start();
  // The trigger goes first, so when the message's refusal appears the trigger has been refused as
  // well; a line of its own would make the count two.
  rig.send(Trigger{"3 errors", std::chrono::steady_clock::now(), 80, TriggerKind::error_burst});
  rig.send(UserMessage{"hello?"});
  ASSERT_TRUE(eventually([&] { return !rig.lines().empty(); }));
  rig.finish();
  const std::vector<ChatMessage> lines = rig.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].body.starts_with("⏸ holding off — ")) << lines[0].body;
  EXPECT_NE(lines[0].body.find("Raise `[daemon] hourly_call_budget`"), std::string::npos);
  EXPECT_TRUE(rig.brain->calls().empty());
}

TEST(CompanionLoop, FollowUpsTakeTheirOriginAndDepthFromTheChainOrTheUsersLastLine) {
  // The wall clock is frozen at this instant, so a line's age is exactly 1,799 s or 1,800 s
  // however long the test takes.
  const auto wall = std::chrono::system_clock::now();
  struct Row {
    std::string name;
    std::optional<std::chrono::seconds> user_line_age;
    std::optional<ChainContext> chain;
    std::optional<std::string> origin;
    std::uint32_t depth;
    bool outside_words;
  };
  // The chain's depth is already the largest value, so counting one step more must stay there and
  // not wrap to 0. Its origin also wins over the user's line, which is only 10 s old in that row.
  ChainContext deep;
  deep.depth = std::numeric_limits<std::uint32_t>::max();
  deep.origin = std::make_shared<const std::string>("carried");
  // Without a chain the depth is 1 and the origin is the user's last line, if that is less than
  // 1,800 s old; at exactly 1,800 s it no longer counts.
  const std::vector<Row> rows = {
      {"line 1,799 s old", 1799s, std::nullopt, "tidy it", 1, true},
      {"line 1,800 s old", 1800s, std::nullopt, std::nullopt, 1, true},
      {"no user line", std::nullopt, std::nullopt, std::nullopt, 1, true},
      {"deepest chain", 10s, deep, "carried", std::numeric_limits<std::uint32_t>::max(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopRig rig;
    rig.loop.clock.wall = [wall] { return wall; };
    if (row.user_line_age) {
      ChatMessage line = new_chat_message(ChatSpeaker::User, "tidy it");
      line.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall - *row.user_line_age);
      chat_push(*rig.chat, nullptr, line);
    }
    rig.start();
    rig.send(FollowUp{"Browse example.com", "a page", true, row.chain, true});
    ASSERT_TRUE(eventually([&] { return rig.brain->calls().size() == 1; }));
    rig.finish();
    const BrainCall call = rig.brain->calls()[0];
    EXPECT_EQ(call.kind, "tool_result");
    EXPECT_EQ(call.chain.depth, row.depth);
    EXPECT_EQ(call.chain.outside_words, row.outside_words);
    // Both must be present or both absent before the texts are compared, since the origin pointer
    // may be null.
    ASSERT_EQ(static_cast<bool>(call.chain.origin), static_cast<bool>(row.origin));
    if (row.origin) {
      EXPECT_EQ(*call.chain.origin, *row.origin);
    }
  }
}

TEST(CompanionLoop, TheUserNamingTheCompanionInTheTerminalIsADirectTurnThatNeverAsksTheGate) {
  LoopRig rig;
  rig.loop.gate = std::make_shared<GateState>();  // should run but cannot: ambient work is held
  rig.loop.gate->gate_label = "(gate build failed: no key)";
  rig.start();
  // Sent first, so the single recorded call, which carries the second trigger's text, shows that
  // this one was held.
  rig.send(Trigger{"idle after failure", std::chrono::steady_clock::now(), 70, TriggerKind::idle_after_failure});
  rig.send(Trigger{"@daemon why did that fail?", std::chrono::steady_clock::now(), 100, TriggerKind::user_addressed});
  ASSERT_TRUE(eventually([&] { return rig.brain->calls().size() == 1; }));
  rig.finish();
  const BrainCall call = rig.brain->calls()[0];
  EXPECT_EQ(call.text, "@daemon why did that fail?");
  EXPECT_FALSE(call.chain.ambient);
  EXPECT_TRUE(call.chain.outside_words);  // it may have been pasted
  EXPECT_EQ(*call.chain.origin, "@daemon why did that fail?");
}

TEST(CompanionLoop, AReflectionAskedForRunsInTheSameCycle) {
  LoopRig rig;
  rig.loop.config.reflect_cadence_min = 60;
  // With a cadence of 60 minutes and a reflection just done, nothing but the ReflectNow command
  // can start one during the test.
  rig.loop.slots->last_reflection = std::chrono::steady_clock::now();  // the next one is an hour away
  rig.brain->reflection = [] {
    ReflectionOutcome outcome;
    // The spaces round the text check that the diary line is trimmed before it becomes a chat
    // line.
    outcome.diary_line = "  a quiet hour  ";
    return std::expected<ReflectionOutcome, std::string>(outcome);
  };
  rig.start();
  rig.send(ReflectNow{});
  ASSERT_TRUE(eventually([&] { return !rig.lines().empty(); }));
  rig.finish();
  const ChatMessage line = rig.lines()[0];
  EXPECT_EQ(line.body, "a quiet hour");
  EXPECT_EQ(line.trigger, "reflect");
  EXPECT_EQ(rig.brain->calls().size(), 1u);
}

TEST(CompanionLoop, AReplyThatDoesNotSpeakIsStillChargedAndItsEffectsRun) {
  LoopRig rig;
  rig.brain->answer = [](const BrainCall& call) -> TurnResult {
    // The effect's result comes back as a turn of its own. Answering that with the same reply
    // would list the schedule again and keep the chain going, so everything but the message is met
    // with silence.
    if (call.kind != "message") return TurnSilence{};
    TurnReply reply = priced("");
    reply.speak = false;
    reply.effects = {ToolCall{ListSchedule{}}};
    return reply;
  };
  rig.start();
  rig.send(UserMessage{"what's scheduled?"});
  ASSERT_TRUE(eventually([&] { return rig.has_line("✦ List schedule — list_schedule done"); }));
  rig.finish();
  EXPECT_GT(rig.loop.budget->snapshot().spent_usd, 0.0);
  for (const ChatMessage& line : rig.lines()) EXPECT_NE(line.speaker, ChatSpeaker::Daemon);
}

TEST(CompanionLoop, WithNoEventsTheLoopSleepsUntilSomethingIsDue) {
  LoopRig rig;
  // An hour is far longer than the test waits, so the runs after the first must come from the
  // instants the hook returns. Runs one to three each ask for another 20 ms later, which leads to
  // the fourth.
  rig.loop.idle_wait = 1h;
  std::atomic<int> runs = 0;
  rig.loop.schedule_run = [&](DaemonLoopContext& loop) -> std::optional<Instant> {
    // Three entries fall due one after another, then nothing is pending.
    return ++runs <= 3 ? std::optional<Instant>(loop.clock.monotonic() + 20ms) : std::nullopt;
  };
  rig.start();
  EXPECT_TRUE(eventually([&] { return runs.load() >= 4; }));
  rig.finish();

  LoopRig ticking;
  ticking.loop.idle_wait = 20ms;  // the cadence at which due work is looked at anyway
  std::atomic<int> ticks = 0;
  // The hook reports nothing pending, so here the repeats come from idle_wait.
  ticking.loop.schedule_run = [&](DaemonLoopContext&) -> std::optional<Instant> {
    ++ticks;
    return std::nullopt;
  };
  ticking.start();
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
}

TEST(CompanionLoop, FourHundredTurnsKeepCompactingAndNoUserMessageIsLost) {
  LoopRig rig;
  rig.loop.config.compaction_budget_tokens = 16000;
  rig.loop.config.compaction_keep_tail = 12;
  std::vector<std::size_t> compacted_at;  // the turn each compaction followed
  // Stands in for the summariser and finishes before it returns, so the next turn already sees the
  // new compacted count.
  rig.loop.compact = [&](CompactionJob job) {
    // The summariser's part, done at once: a summary, and the lines it covers.
    compacted_at.push_back(rig.brain->calls().size());
    // The hook takes the chat's mutex itself, so compact has to be called without that lock held.
    std::lock_guard lock(rig.chat->mutex);
    rig.chat->compaction_summary = fmt::format("summary of {}..{}", job.range_start, job.range_end);
    // Worked out from the ring's present size, since the test's thread goes on pushing lines and
    // the job's range may have shifted. All but the newest 12 lines count as covered.
    rig.chat->compacted = rig.chat->chat.size() - rig.loop.config.compaction_keep_tail;
    return true;
  };
  // 20,000 input tokens put every turn over the 16,000 budget, so the number of new lines alone
  // decides when a compaction starts.
  rig.brain->answer = [](const BrainCall& call) -> TurnResult { return priced("ok: " + call.text, 20000); };
  rig.start();
  constexpr std::size_t turns = 400;
  for (std::size_t i = 0; i < turns; ++i) {
    const std::string text = fmt::format("message {}", i);
    // The user's line is pushed before the command is sent, so it is in the ring when its turn
    // runs.
    chat_push(*rig.chat, rig.loop.chat_log, new_chat_message(ChatSpeaker::User, text));
    rig.send(UserMessage{text});
  }
  ASSERT_TRUE(eventually([&] { return rig.brain->calls().size() == turns; }, 120s));
  rig.finish();
  const std::vector<BrainCall> calls = rig.brain->calls();
  // Comparing by position catches a lost, repeated or reordered message.
  for (std::size_t i = 0; i < turns; ++i) EXPECT_EQ(calls[i].text, fmt::format("message {}", i));
  // A full ring holds 200 lines, so compacted is set to 188. If dropped lines did not lower it,
  // just 12 uncovered lines would ever remain and no further job would start. Turns past 300 are
  // well beyond the point where the ring fills, which makes them the ones to count.
  std::size_t late = 0;
  for (std::size_t turn : compacted_at) late += turn > 300 ? 1 : 0;
  EXPECT_GE(late, 10u) << "compaction stalled once the ring was full";
  std::lock_guard lock(rig.chat->mutex);
  EXPECT_EQ(rig.chat->chat.size(), chat_ring_size);
  EXPECT_LE(rig.chat->compacted, rig.chat->chat.size());
}

}  // namespace
}  // namespace tolvane::daemon

#include <testkit/script_server.hpp>

namespace tolvane::daemon {
namespace {

// Builds a gate whose provider calls the fake under the given scenario. A failed build is reported
// by EXPECT and leaves the provider unset.
std::shared_ptr<GateState> model_gate(const testkit::ScriptServer& server, const std::string& scenario) {
  auto gate = std::make_shared<GateState>();
  gate->gate_model = "claude-haiku-4-5";
  gate->gate_timeout = 5000ms;
  ai::ProviderSettings settings;
  settings.provider = "ollama";
  settings.model = gate->gate_model;
  settings.ollama_endpoint = fmt::format("{}/{}", server.base(), scenario);
  auto built = ai::build_ai_provider(settings);
  EXPECT_TRUE(built);
  if (built) gate->gate_provider = *built;
  return gate;
}

TEST(CompanionLoop, TriggersAskTheGateModelOnlyWithinTheAmbientBudget) {
  testkit::ScriptServer server(testkit::source_file("src/daemon/tests/servers/fake_gate_model.py"));
  const Trigger burst{"3 errors in 30s", std::chrono::steady_clock::now(), 80, TriggerKind::error_burst};
  {
    LoopRig rig;
    // This gate answers no. That stops the trigger, but the message gets its turn all the same, so
    // the one recorded call is of kind "message".
    rig.loop.gate = model_gate(server, "speak_no");
    rig.start();
    rig.send(burst);
    rig.send(UserMessage{"and now?"});  // the user's message after it is always answered
    ASSERT_TRUE(eventually([&] { return rig.brain->calls().size() == 1; }));
    rig.finish();
    EXPECT_EQ(rig.brain->calls()[0].kind, "message");
    // Two gate calls (the trigger's and the message's) and the turn: all counted.
    EXPECT_EQ(rig.loop.budget->snapshot().calls, 3u);
  }
  {
    LoopRig rig;
    rig.loop.gate = model_gate(server, "speak_yes");
    rig.start();
    rig.send(burst);
    ASSERT_TRUE(eventually([&] { return rig.brain->calls().size() == 1; }));
    rig.finish();
    EXPECT_TRUE(rig.brain->calls()[0].chain.ambient);
  }
  {
    LoopRig rig;
    rig.loop.gate = model_gate(server, "speak_refused");
    // The budget is spent before the loop starts, so the trigger must be dropped before the gate
    // model is asked, not after.
    rig.loop.budget = std::make_shared<DailyBudget>(std::nullopt, 1000.0, 1);
    rig.loop.budget->count_call();
    rig.start();
    rig.send(burst);
    rig.send(ReflectNow{});  // a marker: handled after the trigger
    // Thinking on the face shows that the loop has reached the reflection and is therefore done
    // with the trigger.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(rig.chat->mutex);
      return rig.chat->face_state == static_cast<std::uint8_t>(CompanionStatus::Thinking);
    }));
    rig.finish();
    // The server is shared by all three blocks, so its log holds earlier requests; looking for
    // this scenario's name singles out the ones that must not exist.
    for (const std::string& line : server.log_lines()) EXPECT_EQ(line.find("speak_refused"), std::string::npos);
    EXPECT_TRUE(rig.lines().empty());
  }
}

}  // namespace
}  // namespace tolvane::daemon

#include "daemon/brain.hpp"
#include "daemon/reflection.hpp"

namespace tolvane::daemon {
namespace {

// A brain that answers every turn alike, as the provider's brain would.
class FixedBrain final : public Brain {
public:
  std::string provider_label() const override { return "fixed"; }
  BrainTurn on_trigger(const Trigger&, const TurnContext&) const override { return BrainTurn(std::nullopt); }
  // The text "fail" selects the error path. Any other text gets one outcome with every part filled
  // in, so the adapter has something to carry over in each field.
  BrainTurn on_message(std::string_view text, bool, const TurnContext&) const override {
    if (text == "fail") return std::unexpected(std::string("brain parse: no envelope"));
    BrainOutcome outcome;
    outcome.speak = true;
    outcome.body = "want me to?";
    ChatAction write;
    write.kind = ActionKind::Affirm;
    write.call = ToolCall{WriteFile{"a.txt", "a", std::nullopt}};
    write.label = "write it";
    ChatAction nope;
    nope.kind = ActionKind::Dismiss;
    nope.label = "nah";
    outcome.actions = {write, nope};
    outcome.effects = {ToolCall{Now{}}};
    outcome.model = "claude-haiku-4-5";
    // Four different numbers, so that swapped counters would show up on the loop's side.
    outcome.usage = ai::ReplyUsage{10, 20, 30, 40};
    return outcome;
  }
  BrainTurn on_tool_result(const TurnInput::ToolResult& result, const TurnContext&) const override {
    last_origin = result.chain_origin;
    return BrainTurn(std::nullopt);
  }
  std::expected<ReflectOutcome, std::string> reflect(const TurnContext&) const override {
    ReflectOutcome outcome;
    outcome.memories = {{"pref", "likes tea", {"drink"}}};
    outcome.daemon_md_line = "quiet";
    return outcome;
  }
  // Mutable because on_tool_result is const and still has to note the origin it was given.
  mutable std::string last_origin;
};

TEST(LoopBrainSeam, TheBrainsOutcomesReachTheLoopAsItsOwnRecords) {
  // Held by its own type as well as through the seam, so that last_origin can be read afterwards.
  auto brain = std::make_shared<FixedBrain>();
  std::shared_ptr<LoopBrain> seam = loop_brain(brain);
  const TurnContext context;
  const TurnResult spoken = seam->on_message("hi", true, context, {});
  const TurnReply& reply = std::get<TurnReply>(spoken);
  EXPECT_TRUE(reply.speak);
  EXPECT_EQ(reply.text, "want me to?");
  ASSERT_EQ(reply.actions.size(), 2u);
  EXPECT_EQ(reply.actions[0].call, ToolCall(WriteFile{"a.txt", "a", std::nullopt}));
  // A Dismiss button has nothing to run, so it must arrive without a call.
  EXPECT_FALSE(reply.actions[1].call);
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->input, 10u);
  EXPECT_EQ(reply.usage->cache_write, 40u);
  EXPECT_EQ(std::get<TurnFailure>(seam->on_message("fail", false, context, {})).error, "brain parse: no envelope");
  // A brain turn with no outcome becomes TurnSilence, distinct from the TurnFailure that an error
  // turns into.
  EXPECT_TRUE(std::holds_alternative<TurnSilence>(seam->on_trigger(Trigger{}, context, {})));
  ChainContext chain;
  chain.origin = std::make_shared<const std::string>("tidy up");
  (void)seam->on_tool_result(FollowUp{"Write a.txt", "ok", true, chain, false}, context, chain);
  // The loop keeps the origin behind a shared pointer in the chain; the brain gets it as plain
  // text in its ToolResult.
  EXPECT_EQ(brain->last_origin, "tidy up");
  auto reflected = seam->reflect(context);
  ASSERT_TRUE(reflected);
  EXPECT_EQ(reflected->diary_line, "quiet");
  ASSERT_EQ(reflected->memories.size(), 1u);
  EXPECT_EQ(reflected->memories[0].body, "likes tea");
  // No brain gives no seam, so a caller can test the result itself.
  EXPECT_FALSE(loop_brain(nullptr));
}

}  // namespace
}  // namespace tolvane::daemon
