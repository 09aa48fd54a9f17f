// The reflection turn on an injected clock: its cadence (off, 59 and 60
// minutes), a refused budget that still sets the clock, memory drafts
// against the salience floor, a trait change saved to persona.json, the
// chat lines it leaves, and effects outside its allow-list never run.
#include "daemon/reflect_turn.hpp"

#include "daemon/knowledge.hpp"
#include "daemon/tests/loop_rig.hpp"

namespace tolvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::LoopRig;

class ReflectTurn : public ::testing::Test {
protected:
  ReflectTurn() {
    rig_.loop.config.reflect_cadence_min = 60;
    rig_.loop.clock.monotonic = [this] { return now_; };
    rig_.brain->reflection = [this] { return std::expected<ReflectionOutcome, std::string>(outcome_); };
  }
  std::size_t reflections() {
    std::size_t n = 0;
    for (const auto& call : rig_.brain->calls()) n += call.kind == "reflect" ? 1 : 0;
    return n;
  }

  LoopRig rig_;
  Instant now_ = std::chrono::steady_clock::now();
  ReflectionOutcome outcome_;
};

TEST_F(ReflectTurn, RunsOncePerCadenceAndNeverWhenTheCadenceIsZero) {
  reflect_turn(rig_.loop);  // no reflection yet: one is due
  EXPECT_EQ(reflections(), 1u);
  now_ += 59min;
  reflect_turn(rig_.loop);
  EXPECT_EQ(reflections(), 1u);
  now_ += 1min;
  reflect_turn(rig_.loop);
  EXPECT_EQ(reflections(), 2u);
  EXPECT_EQ(next_reflection_due(rig_.loop), now_ + 60min);

  rig_.loop.config.reflect_cadence_min = 0;
  rig_.loop.slots->last_reflection.reset();  // as the user's request does
  reflect_turn(rig_.loop);
  EXPECT_EQ(reflections(), 2u);
  EXPECT_FALSE(next_reflection_due(rig_.loop));
}

TEST_F(ReflectTurn, ARefusedBudgetStillSetsTheClock) {
  rig_.loop.budget = std::make_shared<DailyBudget>(std::nullopt, 1000.0, 1);
  rig_.loop.budget->count_call();
  reflect_turn(rig_.loop);
  EXPECT_EQ(reflections(), 0u);
  EXPECT_EQ(rig_.loop.slots->last_reflection, now_);
  EXPECT_TRUE(rig_.lines().empty());
}

TEST_F(ReflectTurn, DraftsMeetTheFloorTraitsAreSavedAndTheLineSaysWhatHappened) {
  rig_.loop.memory = knowledge_shared_new(rig_.home() / "daemon", "store", std::nullopt);
  auto persona = std::make_shared<PersonaState>(persona_open(rig_.home() / "daemon/persona.json", rig_.home() / "daemon.md"));
  rig_.loop.persona = {std::make_shared<std::mutex>(), persona};
  const std::uint64_t revision = persona->revision;
  rig_.loop.memory_gate = [](const MemoryDraft& draft, const std::string&) {
    if (draft.body == "at the floor") return MemoryGateVerdict{true, 0.35f, "exactly enough"};
    if (draft.body == "just below") return MemoryGateVerdict{true, 0.3499f, "close"};
    return MemoryGateVerdict{false, 0.9f, "not a memory"};
  };
  outcome_.memories = {{"project", "at the floor", {"build"}}, {"pref", "just below", {}}, {"note", "rejected", {}}};
  outcome_.diary_line = "  the build went green  ";
  PersonalityDelta delta;
  delta.helpful = 0.05f;
  delta.blunt = -0.004f;
  delta.reason = "a good session";
  outcome_.trait_delta = delta;
  outcome_.model = "claude-haiku-4-5";
  outcome_.usage = ReplyUsage{2000, 100, 0, 0};
  Shell shell{"rm -rf build", std::nullopt};
  outcome_.effects = {ToolCall{shell}, ToolCall{DeleteFile{"notes.txt", std::nullopt}},
                      ToolCall{WriteFile{"notes.txt", "x", std::nullopt}}, ToolCall{SearchMemory{"build", 5}}};
  reflect_turn(rig_.loop);

  const std::vector<MemoryRecord> kept = recent_memories(*rig_.loop.memory, 10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].body, "at the floor");
  EXPECT_FLOAT_EQ(kept[0].salience, 0.35f);
  EXPECT_EQ(persona->revision, revision + 1);
  EXPECT_NE(persona->snapshot.traits.helpful, PersonalityVector{}.helpful);

  const std::vector<ChatMessage> lines = rig_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].speaker, ChatSpeaker::Daemon);
  EXPECT_EQ(lines[0].trigger, "reflect");
  // No store to keep the memory in this run, so it is neither saved nor skipped.
  EXPECT_EQ(lines[0].body, "the build went green\n· gate skipped 2 of 3 drafts · traits: helpful↑0.05 (a good session)");
  EXPECT_EQ(lines[1].body, "reflect 📊 claude-haiku-4-5 · in:2000 out:100 cache_r:0 cache_w:0 ≈$0.00250");
  {
    std::lock_guard lock(rig_.chat->mutex);
    EXPECT_EQ(rig_.chat->persona_revision_seen, persona->revision);
    EXPECT_EQ(rig_.chat->call_count, 1u);
  }
  // The shell and the delete never run; the write waits (nobody asked); the search runs.
  ASSERT_EQ(rig_.tools.calls().size(), 2u);  // the wall clock and the search
  EXPECT_TRUE(std::holds_alternative<SearchMemory>(rig_.tools.calls()[1]));
  EXPECT_EQ(rig_.held().size(), 1u);
}

TEST(ChangedTraits, OnlyTraitsThatMovedAreNamed) {
  PersonalityDelta delta;
  delta.curious = 0.004f;
  delta.frustration = -0.02f;
  delta.urgency = 0.006f;
  EXPECT_EQ(changed_traits_text(delta), "urgency↑0.01, frustration↓0.02");
  EXPECT_EQ(changed_traits_text(PersonalityDelta{}), "");
}

}  // namespace
}  // namespace tolvane::daemon
