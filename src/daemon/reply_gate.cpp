// The reply gates' prompts, model calls and fall-backs.
#include "daemon/reply_gate.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "daemon/gate_verdicts.hpp"

#include <base/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::daemon {
namespace {

// Puts a yes/no question to a small model and turns its answer into a verdict with a reason. Both
// gates take the same path: leave early when there is no client or the budget refuses, build a
// prompt around the fenced end of the terminal text, send it through call_gate, then read the
// verdict from the reply. They differ in where failures lead: the user gate passes the message,
// the ambient gate holds the trigger. The budget pointer may be null, and then nothing is checked,
// counted or charged.
const log::Target logger{"tolvane::daemon::gate"};

constexpr std::string_view user_system =
    "You are a strict yes/no gate that decides whether Daemon MUST respond to Oskren's message. Default to YES when "
    "the message addresses Daemon or asks a question, NO when it's a passing remark Daemon can let lie.";
constexpr std::string_view ambient_system =
    "You are a strict yes/no gate. Default to NO unless the trigger plausibly invites a useful single-sentence "
    "remark. Never explain.";

// Caps on the text quoted in a prompt. Each is applied with utf8_suffix, so an overlong text loses
// its beginning and keeps its latest part.
constexpr std::size_t user_message_chars = 1500;
constexpr std::size_t user_tail_chars = 1200;
constexpr std::size_t ambient_tail_chars = 1500;
constexpr std::uint32_t user_max_tokens = 2048;
constexpr std::uint32_t ambient_max_tokens = 256;

std::string quoted_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Splits the limit into whole seconds and leftover nanoseconds: 2500 ms becomes 2 and 500'000'000.
// A negative limit counts as zero, since the casts to unsigned would otherwise turn it into a huge
// wait.
ai::RoleTimeout role_timeout(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::int64_t>(limit.count(), 0);
  return {static_cast<std::uint64_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
}

// What differs between the two gates' calls; model and timeout come from the GateState. `option`
// ends up as the request's no_thinking.
struct GateCall {
  std::string_view system;
  std::string user;
  std::uint32_t max_tokens = 0;
  bool option = false;
};

// One gate call, counted before it is made and charged after it answered.
std::expected<ai::RoleReply, std::string> call_gate(GateState& gate, DailyBudget* budget, const GateCall& call) {
  ai::RoleRequest request;
  request.model = gate.gate_model;
  request.messages = {{std::string(call.system), false, ai::MessageRole::System}, {call.user, false, ai::MessageRole::User}};
  request.timeout = role_timeout(gate.gate_timeout);
  request.max_tokens = call.max_tokens;
  request.no_thinking = call.option;
  // Counting first means a call that fails still uses up one of the day's calls.
  if (budget) budget->count_call();
  auto reply = gate.gate_provider->complete(request);
  if (!reply) return std::unexpected(ai::ai_call_error_display(reply.error()));
  // A reply without usage figures stays counted but is not charged. The charge goes to the model
  // named in the reply, which need not be the one requested.
  if (budget && reply->usage)
    budget->charge(reply->model, ReplyUsage{reply->usage->input_tokens, reply->usage->output_tokens,
                                            reply->usage->cache_read_tokens, reply->usage->cache_write_tokens});
  return *reply;
}

}  // namespace

std::string gate_fence(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    // Any other character ends the run, so only adjacent backquotes add up.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // A text whose longest run is 3 gets a fence of 4; one with no backquotes gets 3.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fmt::format("{}\n{}\n{}", fence, text, fence);
}

ReplyGateVerdict user_force_gate(GateState& gate, DailyBudget* budget, std::string_view message,
                                 std::string_view terminal_tail) {
  // Has to come before call_gate, which dereferences the client unchecked.
  if (!gate.gate_provider) return {true, "(gate disabled)"};
  if (budget)
    if (auto refused = budget->check(TurnKind::Direct)) return {true, fmt::format("gate skipped: {}", *refused)};
  // Doubled braces are fmt's escape for literal ones, so the model sees a plain JSON object.
  const std::string prompt = fmt::format(
      "Oskren just sent Daemon a message in her chat tile. Decide if this message is one Daemon should respond to (a "
      "question, a request, something directly addressed to her, or a clear invitation to react). Background musings, "
      "throwaway comments, or messages that read more like notes-to-self do NOT need a reply.\n\nOskren's "
      "message:\n{}\n\nRecent terminal context:\n{}\n\nReply with strict JSON: {{\"force\": <true|false>, \"reason\": "
      "\"<one short clause>\"}}",
      gate_fence(base::utf8_suffix(message, user_message_chars)),
      gate_fence(base::utf8_suffix(terminal_tail, user_tail_chars)));
  auto reply = call_gate(gate, budget, {user_system, prompt, user_max_tokens, false});
  if (!reply) {
    logger.warn("daemon gate (user-force): {}; fall-open", reply.error());
    return {true, fmt::format("gate error: {}", reply.error())};
  }
  std::optional<ForceVerdict> verdict = read_force_verdict(reply->text);
  // This call leaves thinking on, so a reply whose text holds no readable verdict may still carry
  // one in its thinking.
  if (!verdict) verdict = read_force_verdict(reply->thinking);
  if (!verdict) {
    logger.warn("daemon gate (user-force): unparseable verdict — model={} content={} thinking={}", gate.gate_model,
                quoted_text(base::utf8_suffix(reply->text, 240)), quoted_text(reply->thinking));
    return {true, "gate unparseable — fall-open"};
  }
  return {verdict->force, verdict->reason};
}

ReplyGateVerdict ambient_gate(GateState& gate, DailyBudget* budget, const Trigger& trigger,
                              std::string_view terminal_tail) {
  if (!gate.gate_provider) {
    // A missing client means one of two things here: a gate switched off lets every trigger
    // through without consulting the budget, while any other cause holds it, with gate_label as
    // the reason.
    if (gate.gate_disabled) return {true, "(gate disabled)"};
    logger.warn("daemon gate :: {} — holding the trigger (ambient work fails closed)", gate.gate_label);
    return {false, fmt::format("gate unavailable: {}", gate.gate_label)};
  }
  // A refusal returns before the model is asked, so a held trigger adds nothing to the day's
  // count.
  if (budget)
    if (auto refused = budget->check(TurnKind::Ambient)) return {false, fmt::format("budget: {}", *refused)};
  const std::string prompt = fmt::format(
      "Daemon is a terse terminal companion. She speaks up only when she has something useful to say.\n\nTrigger: "
      "{}\nNote: {}\nSalience: {}\n\nRecent terminal context:\n{}\n\nShould Daemon speak? Reply with strict JSON: "
      "{{\"speak\": <true|false>, \"reason\": \"<one short clause>\"}}",
      trigger_kind_name(trigger.kind), trigger.note, trigger.salience,
      gate_fence(base::utf8_suffix(terminal_tail, ambient_tail_chars)));
  auto reply = call_gate(gate, budget, {ambient_system, prompt, ambient_max_tokens, true});
  if (!reply) {
    logger.warn("daemon gate: {} — holding the trigger (ambient work fails closed). Set `[ai.roles.gate] provider = "
                "\"none\"` if you want every trigger through, or raise `[daemon] gate_timeout_ms`.",
                reply.error());
    return {false, fmt::format("gate unreachable: {}", reply.error())};
  }
  std::optional<SpeakVerdict> verdict = read_speak_verdict(reply->text);
  // Tried even though the request asked for no thinking; only when both texts fail to read is the
  // trigger held as unparseable.
  if (!verdict) verdict = read_speak_verdict(reply->thinking);
  if (!verdict) {
    logger.warn("daemon gate: unparseable verdict — model={} content={} thinking={}", gate.gate_model,
                quoted_text(base::utf8_suffix(reply->text, 240)), quoted_text(reply->thinking));
    return {false, "gate unparseable :: body=" + quoted_text(reply->text)};
  }
  return {verdict->speak, verdict->reason};
}

}  // namespace tolvane::daemon
