// The memory gate's one model call and its fall-open verdicts.
#include "daemon/memory_gate.hpp"

#include "ai/role_request.hpp"
#include "base/log.hpp"
#include "daemon/reply_lines.hpp"
#include "records/problem.hpp"

#include <fmt/format.h>

namespace tolvane::daemon {
namespace {

const log::Target logger{"tolvane::daemon::gate"};

// The tails that keep_last_chars leaves of the body and the terminal context go into the prompt;
// the thinking limit serves only the warning logged for an unreadable verdict.
constexpr std::size_t body_chars = 500;
constexpr std::size_t context_chars = 1200;
constexpr std::size_t thinking_chars = 240;
constexpr std::uint32_t reply_tokens = 2048;

constexpr std::string_view system_prompt =
    "You are a strict yes/no/score gate for a long-term memory store. Default to NO unless the candidate is plausibly "
    "useful next session. Never explain.";

std::string user_prompt(std::string_view kind, std::string_view tags, std::string_view body, std::string_view context) {
  // The terminal text is whatever ran on screen; a fence it cannot close
  // keeps it from passing for the gate's own instructions.
  const std::string fence = backtick_fence(context);
  // The six arguments fill the placeholders in order, so the fence is passed twice, before and
  // after the context. The doubled braces are fmt's escape for the literal braces of the JSON
  // sample.
  return fmt::format(
      "Daemon is deciding whether to commit a memory to long-term store. The store should hold facts that will be "
      "useful in a FUTURE session — Odrel's preferences, project facts, incidents that taught a lesson, names of "
      "people/services. Skip ephemeral state, restate-the-obvious notes, and anything tied only to the current "
      "minute.\n\nCandidate:\n  kind:  {}\n  tags:  {}\n  body:  {}\n\nRecent terminal context:\n{}\n{}\n{}\n\nReply "
      "with strict JSON: {{\"keep\": <true|false>, \"salience\": <0.0–1.0>, \"reason\": \"<one short clause>\"}}\n"
      "Salience guide: 0.9+ = lifetime fact (Odrel's email, repo URL); 0.6–0.8 = strong project/preference fact; "
      "0.4–0.6 = useful but situational; <0.4 = trivia or duplicate.",
      kind, tags, body, fence, context, fence);
}

// Shared by a refused budget and a failed call: the error goes to the log and into the verdict's
// reason.
MemoryVerdict fall_open(std::string_view error) {
  logger.warn("daemon gate (memory): {}; fall-open", error);
  return {true, 0.5f, fmt::format("gate error: {}", error)};
}

}  // namespace

MemoryVerdict memory_gate(const GateState& gate, std::string_view kind, std::string_view body,
                          const std::vector<std::string>& tags, std::string_view context, GateCharge charge) {
  // Tested before anything else, so a disabled gate leaves the budget untouched.
  if (!gate.gate_provider) return {true, 0.5f, "(gate disabled)"};
  std::string tags_text;
  // The comma goes in front of a tag once there is text already: "a" and "b" become "a,b".
  for (const std::string& tag : tags) tags_text += (tags_text.empty() ? "" : ",") + tag;
  if (tags_text.empty()) tags_text = "(none)";

  ai::RoleRequest request;
  request.model = gate.gate_model;
  request.messages = {
      {.text = std::string(system_prompt), .cache = false, .role = ai::MessageRole::System},
      {.text = user_prompt(kind, tags_text, keep_last_chars(body, body_chars), keep_last_chars(context, context_chars)),
       .cache = false,
       .role = ai::MessageRole::User}};
  // A negative timeout becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned number. The count is taken as milliseconds and split: 2500 gives 2 seconds and
  // 500,000,000 nanoseconds.
  const auto timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(gate.gate_timeout.count(), 0));
  request.timeout = {timeout_ms / 1000, static_cast<std::uint32_t>(timeout_ms % 1000 * 1'000'000)};
  request.max_tokens = reply_tokens;
  request.temperature = 0.0f;
  request.no_thinking = false;

  // A value from check_and_count is the refusal's text, and the request is then not sent. Nothing
  // here takes the count back if the request fails later.
  if (charge.budget)
    if (auto refused = charge.budget->check_and_count(charge.kind)) return fall_open(*refused);
  auto reply = gate.gate_provider->complete(request);
  if (!reply) return fall_open(ai::ai_call_error_display(reply.error()));
  // Charged before the verdict is read, so a reply that turns out unreadable is still paid for. A
  // reply without usage figures charges nothing.
  if (charge.budget && reply->usage)
    charge.budget->charge(reply->model, ReplyUsage{reply->usage->input_tokens, reply->usage->output_tokens,
                                                   reply->usage->cache_read_tokens, reply->usage->cache_write_tokens});

  // The text has precedence; the thinking is searched only when the text yields no verdict.
  if (auto verdict = read_memory_verdict(reply->text)) return *verdict;
  if (auto verdict = read_memory_verdict(reply->thinking)) return *verdict;
  logger.warn("daemon gate (memory): unparseable verdict — model={} content={} thinking={}", gate.gate_model,
              records::debug_quoted(reply->text), records::debug_quoted(keep_last_chars(reply->thinking, thinking_chars)));
  // The salience is 0.4 here, against 0.5 for a call that failed, and the reason quotes the
  // reply's text but not its thinking.
  return {true, 0.4f, fmt::format("gate unparseable :: body={}", records::debug_quoted(reply->text))};
}

}  // namespace tolvane::daemon
