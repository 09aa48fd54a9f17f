// One reflection: cadence, budget, the brain's reflect operation, diary,
// memories through the memory gate, traits, the record, the chat lines and
// the allowed effects.
#include "daemon/reflect_turn.hpp"

#include "base/log.hpp"
#include "daemon/actions.hpp"
#include "daemon/chat_upkeep.hpp"
#include "daemon/knowledge.hpp"
#include "daemon/turn_context.hpp"
#include "daemon/turn_effects.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::daemon {
namespace {

// Carries out one reflection from the due check to the effects it starts. reflect_turn leaves
// early when reflection is off, not yet due or refused by the budget; otherwise it gathers a
// context, calls the brain and applies the reply in a fixed order: diary, memories, traits, stored
// record, chat line, usage, effects. Later steps report on earlier ones, so the record lists only
// memories that were stored and the chat line shows the traits as applied. Slots, persona and chat
// each have their own mutex, held for short blocks and not during the brain call.
// next_reflection_due works from the same mark and cadence.
const log::Target logger{"tolvane::daemon"};

// A list of what may pass, so a tool kind not named here is dropped by reflect_turn until someone
// adds it.
bool allowed_for_reflection(const ToolCall& call) {
  return std::holds_alternative<ReadFile>(call) || std::holds_alternative<WriteFile>(call) ||
         std::holds_alternative<SaveMemory>(call) || std::holds_alternative<SearchMemory>(call) ||
         std::holds_alternative<Terminal>(call) || std::holds_alternative<Now>(call) ||
         std::holds_alternative<TestDestructive>(call) || std::holds_alternative<ListSchedule>(call) ||
         std::holds_alternative<OpenTab>(call);
}

std::chrono::steady_clock::duration cadence(const DaemonLoopContext& loop) {
  return std::chrono::minutes(static_cast<std::int64_t>(std::min<std::uint64_t>(loop.config.reflect_cadence_min, 1u << 30)));
}

// Takes the slots mutex itself, so a caller must not already hold it.
void set_mark(DaemonLoopContext& loop, Instant now) {
  std::lock_guard lock(loop.slots->mutex);
  loop.slots->last_reflection = now;
}

}  // namespace

// Joins the traits that moved, with an arrow for direction and the size without a sign: helpful
// 0.02 and blunt -0.01 give "helpful↑0.02, blunt↓0.01".
std::string changed_traits_text(const PersonalityDelta& applied) {
  const std::pair<std::string_view, float> traits[] = {
      {"helpful", applied.helpful},       {"blunt", applied.blunt},   {"curious", applied.curious},
      {"perfectionist", applied.perfectionist}, {"playful", applied.playful}, {"focus", applied.focus},
      {"confidence", applied.confidence}, {"urgency", applied.urgency}, {"frustration", applied.frustration}};
  std::string out;
  for (const auto& [name, value] : traits) {
    // Written as a negated comparison so that NaN is skipped too; a plain "less than" would let it
    // through.
    if (!(std::fabs(value) >= 0.005f)) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}{}{:.2f}", name, value > 0 ? "↑" : "↓", std::fabs(value));
  }
  return out;
}

std::optional<Instant> next_reflection_due(DaemonLoopContext& loop) {
  // The same three conditions that make reflect_turn return at once; without them the loop would
  // wake for a reflection that can't run.
  if (loop.config.reflect_cadence_min == 0 || !loop.slots || !loop.brain) return std::nullopt;
  std::lock_guard lock(loop.slots->mutex);
  // No mark yet means a reflection is due now, which agrees with reflect_turn skipping its cadence
  // check in that case.
  if (!loop.slots->last_reflection) return loop.clock.monotonic();
  return *loop.slots->last_reflection + cadence(loop);
}

void reflect_turn(DaemonLoopContext& loop) {
  // 1–2. Cadence.
  if (loop.config.reflect_cadence_min == 0 || !loop.brain || !loop.slots) return;
  const Instant now = loop.clock.monotonic();
  {
    // The lock ends with this block because set_mark takes the same mutex below.
    std::lock_guard lock(loop.slots->mutex);
    if (loop.slots->last_reflection) {
      const auto since = now > *loop.slots->last_reflection ? now - *loop.slots->last_reflection
                                                            : std::chrono::steady_clock::duration::zero();
      if (since < cadence(loop)) return;
    }
  }
  // 3–4. Budget, then the call, counted before it is made.
  if (loop.budget)
    if (auto refused = loop.budget->check(TurnKind::Ambient)) {
      logger.debug("daemon budget :: skipping scheduled reflection — {}", *refused);
      // A refusal also sets the mark, so the next try comes a full cadence later rather than at
      // the next loop event.
      set_mark(loop, now);
      return;
    }
  // Set before the call, so a brain that fails is also left alone for a full cadence.
  set_mark(loop, now);
  if (loop.budget) loop.budget->count_call();
  const TurnContext context = gather_turn_context(loop, std::nullopt);
  auto result = loop.brain->reflect(context);
  // 5.
  if (!result) {
    logger.warn("daemon reflect :: {}", result.error());
    return;
  }
  ReflectionOutcome& reflection = *result;
  // Charged only after a successful reply, while the call itself was counted before it was made.
  if (loop.budget) loop.budget->charge(reflection.model, reflection.usage);

  // 6. Diary line.
  if (reflection.diary_line && loop.persona.state && loop.persona.mutex) {
    std::lock_guard lock(*loop.persona.mutex);
    (void)append_recent_reflection(*loop.persona.state, *reflection.diary_line, loop.clock.wall());
  }

  // 7–8. Memories through the gate.
  std::string terminal;
  {
    std::lock_guard lock(loop.slots->mutex);
    // Copied under the lock so the gate can judge each draft without holding it.
    terminal = loop.slots->terminal_tail;
  }
  const float floor = loop.config.memory_salience_floor;
  std::size_t saved = 0, skipped = 0;
  std::vector<std::string> saved_ids;
  for (const MemoryDraft& draft : reflection.memories) {
    // Without a gate each draft is kept at 0.5 but still has to meet the floor: a floor of 0.6
    // would drop them all.
    const MemoryGateVerdict verdict =
        loop.memory_gate ? loop.memory_gate(draft, terminal) : MemoryGateVerdict{true, 0.5f, "(gate disabled)"};
    // NaN compares false with everything and would slip past the floor test, so a non-finite score
    // counts as 0.
    const float score = std::isfinite(verdict.score) ? verdict.score : 0.0f;
    // A draft needs both the gate's consent and the score; a score equal to the floor passes.
    if (!verdict.keep || score < floor) {
      logger.debug("daemon reflect :: dropped memory ({}/{:.2f}<{:.2f}) :: {}", verdict.keep ? "kept-but-low" : "rejected",
                   score, floor, verdict.reason);
      ++skipped;
      continue;
    }
    MemoryRecord record;
    record.id = new_uuid_v4();
    record.kind = parse_memory_kind(draft.kind);
    record.tags = draft.tags;
    // Only the stored value is clamped; the floor test above used the score as given, so 1.3
    // passes as 1.3 and is stored as 1.0.
    record.salience = std::clamp(score, 0.0f, 1.0f);
    record.salience_reason = verdict.reason;
    record.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(loop.clock.wall());
    record.body = draft.body;
    // Checked per draft, after the gate, so a draft that fails for want of a store counts as
    // neither saved nor skipped.
    if (!loop.memory) {
      logger.warn("daemon reflect: save memory: no memory store");
      continue;
    }
    if (auto stored = knowledge_remember(*loop.memory, record); !stored) {
      logger.warn("daemon reflect: save memory: {}", stored.error());
      continue;
    }
    // Reached only once the store has accepted the record, so the count in the chat and the ids in
    // the record agree.
    ++saved;
    saved_ids.push_back(record.id);
  }

  // 9. Traits.
  std::optional<PersonalityDelta> applied;
  if (reflection.trait_delta && loop.persona.state && loop.persona.mutex) {
    std::uint64_t revision = 0;
    {
      std::lock_guard lock(*loop.persona.mutex);
      applied = apply_personality_delta(*reflection.trait_delta, loop.persona.state->snapshot.traits);
      // Copied out under the persona lock so the chat can be updated after it is released; the two
      // locks are not held together here.
      revision = ++loop.persona.state->revision;
      (void)persona_save(*loop.persona.state);
    }
    std::lock_guard lock(loop.chat->mutex);
    loop.chat->persona_revision_seen = revision;
  }

  // 10. The record.
  ReflectionRecord record;
  // A record is written even when there is no diary line, no memory and no trait change.
  record.id = new_uuid_v4();
  record.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(loop.clock.wall());
  record.summary = reflection.diary_line ? *reflection.diary_line : "(no diary line)";
  record.delta_reason = applied ? applied->reason : std::string();
  record.memories = saved_ids;
  if (loop.memory)
    if (auto stored = knowledge_save_reflection(*loop.memory, record); !stored)
      logger.warn("daemon reflect: save reflection: {}", stored.error());

  // 11–12. The chat line.
  std::string body = reflection.diary_line ? std::string(base::trim_white_space(*reflection.diary_line))
                                           : "(nothing worth a diary line right now.)";
  std::vector<std::string> parts;
  if (saved > 0) parts.push_back(fmt::format("saved {} memor{}", saved, saved == 1 ? "y" : "ies"));
  if (skipped > 0)
    parts.push_back(fmt::format("gate skipped {} of {} draft{}", skipped, reflection.memories.size(),
                                reflection.memories.size() == 1 ? "" : "s"));
  if (applied)
    if (std::string traits = changed_traits_text(*applied); !traits.empty())
      parts.push_back(fmt::format("traits: {} ({})", traits, applied->reason));
  if (!parts.empty()) {
    body += "\n· ";
    // The separator goes before each part but the first, giving for example "· saved 2 memories ·
    // gate skipped 1 of 3 drafts".
    for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? " · " : "") + parts[i];
  }
  ChatMessage line = new_chat_message(ChatSpeaker::Daemon, std::move(body));
  line.trigger = "reflect";
  // Must come before the line is moved into the chat ring below.
  if (loop.chat_log) loop.chat_log->append(line);
  {
    std::lock_guard lock(loop.chat->mutex);
    chat_ring_push(*loop.chat, std::move(line));
    set_status(*loop.chat, CompanionStatus::Spoke);
    loop.chat->last_daemon_line = now;
    if (loop.chat->in_view == 0) loop.chat->unread = 1;
  }
  if (loop.repaint) loop.repaint();

  // 13. Usage.
  if (auto usage = usage_line(reflection.model, reflection.usage))
    chat_push(*loop.chat, loop.chat_log, new_chat_message(ChatSpeaker::System, "reflect " + *usage));
  if (reflection.model && reflection.usage) {
    std::lock_guard lock(loop.chat->mutex);
    // Stops at the largest value instead of wrapping to zero. The call is counted even when no
    // cost can be worked out for the model.
    if (loop.chat->call_count < std::numeric_limits<std::uint32_t>::max()) ++loop.chat->call_count;
    if (auto cost = call_cost(*reflection.model, *reflection.usage)) loop.chat->cost_usd += *cost;
  }

  // 14. Effects: only the harmless kinds, and as a chain nobody asked for.
  std::vector<ToolCall> allowed;
  // Dropped effects appear by name in the log only; the chat line has already been posted.
  std::vector<std::string> dropped;
  for (const ToolCall& call : reflection.effects)
    (allowed_for_reflection(call) ? (void)allowed.push_back(call) : (void)dropped.push_back(tool_call_summary(call)));
  if (!dropped.empty()) {
    std::string names;
    for (const std::string& name : dropped) names += (names.empty() ? "" : ", ") + name;
    logger.warn("daemon reflect :: dropped {} disallowed self-effect(s): {}", dropped.size(), names);
  }
  for (const ToolCall& call : allowed) logger.info("daemon reflect :: firing effect `{}`", tool_call_summary(call));
  if (!allowed.empty()) {
    ChainContext chain;
    chain.ambient = true;
    // Taken from the context the brain was given, so effects it chose after reading outside words
    // carry that mark.
    chain.outside_words = context.outside_words;
    dispatch_effects(loop, allowed, chain);
  }
}

}  // namespace tolvane::daemon
