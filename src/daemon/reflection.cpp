// The reflection's prompt and the reading of its reply. The reply is read
// like a turn's (candidate objects from the last back, plug-in short forms
// rewritten), but a memory must read whole: a memory saved wrong lasts
// longer than a dropped effect.
#include "daemon/reflection.hpp"

#include "base/log.hpp"
#include "daemon/brain_envelope.hpp"
#include "daemon/brain_prompt.hpp"

#include <base/white_space.hpp>

#include <fmt/format.h>


namespace tolvane::daemon {
namespace {

using records::Field;
using records::Json;
using records::Presence;
using records::Problem;
using records::Reader;

// Whatever the temperature setting, reflection stays close to the facts.
constexpr float reflect_temperature = 0.3f;

// The keys shown here have to match the field tables in read_wire_memory and
// reflect_envelope_read, or replies that follow the prompt won't be read. The list of effects is
// plain text for the model; the dropping is done by allowed_for_reflection in reflect_turn.cpp, so
// a change to one calls for a look at the other. The braces can stay single because the text is
// passed to fmt as an argument, not as the format string.
const std::string_view reflection_prompt =
    "Reflect on the recent session. Output strict JSON:\n"
    R"({"daemon_md_line": "<string or null>", "memories": [{"memory_kind": "project|preference|incident|person|note", "body": "<string>", "tags": ["<string>"]}], "delta": {"helpful": <f32?>, "blunt": <f32?>, "curious": <f32?>, "perfectionist": <f32?>, "playful": <f32?>, "focus": <f32?>, "confidence": <f32?>, "urgency": <f32?>, "frustration": <f32?>, "reason": "<string>"}, "effects": [<tool call>]})"
    "\n"
    "Trait dims: focus = how deep in a problem vs scanning broadly; confidence = how sure you are in what you're "
    "saying (drop when speculating); urgency = flag-this-now vs idle-musing; frustration = signal that something "
    "feels like it's going in circles. \n"
    "Personality deltas are clamped server-side; don't try to swing more than 0.05 at a time. Only emit memories "
    "when something is genuinely worth remembering for next session.\n"
    "Effects let you do proactive housekeeping during reflection without waiting for Odrel to type. The allowed "
    "shapes: `read_file` (audit code that has been changing), `terminal` (a status or type check of the project, "
    "`git status`, a text search, scoped probes), `search_memory` (recall context), `open_tab` (surface a file for "
    "Odrel to glance at), `write_file` (small scratch updates: plan files, notes) and `save_memory` (record something "
    "this reflection turned up). Skip effects if there's nothing useful to do — silence is fine. While words from "
    "outside this computer (a plug-in tool's output) are in the chat tail or the summary, `terminal`, `write_file` "
    "and `save_memory` do not run: each becomes a button Odrel clicks. Anything outside this list is dropped: "
    "`shell`, `delete_file`, `browse_web`, `run_in_tab`, `adjust_traits`, `update_user_model` are NOT permitted in "
    "reflect-effects (use the respond loop for those).";

// Gives the model a placeholder instead of an empty block. The result is a view of one of the two
// arguments, so use it while both are alive.
std::string_view or_else(std::string_view text, std::string_view fallback) { return text.empty() ? fallback : text; }

// Fills a local memory field by field and returns it only when the whole record has been read, so
// a half-read memory never reaches the caller.
records::Read<WireMemory> read_wire_memory(Reader& r, const Json& value) {
  // The position in this table is the index the switch below receives: 0 is the kind, 1 the body,
  // 2 the tags. Reordering the entries without the cases would store values in the wrong members.
  static constexpr Field fields[] = {
      {"memory_kind", Presence::Required}, {"body", Presence::Required}, {"tags", Presence::Optional}};
  WireMemory memory;
  auto done = records::read_record(r, value, "struct WireMemory", fields,
                                   [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
                                     switch (i) {
                                       case 0: return records::store(r.text(v), memory.memory_kind);
                                       case 1: return records::store(r.text(v), memory.body);
                                       // Tags are the only field left for the default case; a
                                       // fourth field would land here too unless it gets a case of
                                       // its own.
                                       default:
                                         return records::store(records::read_list<std::string>(
                                                                   r, v, [&](const Json& t) { return r.text(t); }),
                                                               memory.tags);
                                     }
                                   });
  if (!done) return std::unexpected(std::move(done.error()));
  return memory;
}

}  // namespace

// Reads one candidate object into an envelope, or returns a message saying why it doesn't fit. An
// error in any of the four parts rejects the candidate as a whole, which lets
// reflect_reply_text_read turn it down.
std::expected<ReflectEnvelope, std::string> reflect_envelope_read(const nlohmann::json& candidate) {
  // As in read_wire_memory, the order must match the switch below. None of the four is required,
  // so an object can carry a diary line alone, or effects alone.
  static constexpr Field fields[] = {{"daemon_md_line", Presence::Optional},
                                     {"memories", Presence::Optional},
                                     {"delta", Presence::Optional},
                                     {"effects", Presence::Optional}};
  const Json value(candidate);
  Reader r;
  ReflectEnvelope envelope;
  auto done = records::read_record(
      r, value, "struct ReflectEnvelope", fields, [&](std::size_t i, const Json& v) -> std::expected<void, Problem> {
        switch (i) {
          case 0: return records::store(r.text(v), envelope.daemon_md_line);
          case 1:
            return records::store(records::read_list<WireMemory>(r, v, [&](const Json& m) { return read_wire_memory(r, m); }),
                                  envelope.memories);
          case 2: return records::store(read_personality_delta(r, v), envelope.delta);
          default: {
            // Effects go through the reader used for a turn's envelope, so both accept the same
            // tool calls. That reader takes the plain JSON type, hence the conversion back.
            auto effects = daemon_envelope_read(nlohmann::json(v));
            // The other reader reports a bare string; wrapping it as a problem of this reader lets
            // it leave through the same error path as the other fields.
            if (!effects) return std::unexpected(r.problem(std::move(effects.error())));
            // A successful read may still hold no effects, in which case the list stays empty.
            if (*effects) envelope.effects = std::move(**effects);
            return {};
          }
        }
      });
  if (!done) return std::unexpected(std::move(done.error().message));
  return envelope;
}

// Builds the request in four messages: who is speaking, the persona, the slower context, and the
// present moment with the task. Text gathered from files, terminal and chat is fenced, and the
// data note follows it in both context messages.
ai::RoleRequest reflect_request_build(std::string_view model, const DaemonConfig& settings, const TurnContext& context) {
  const std::string slow_context = fmt::format(
      "Loaded files (most recent contents you've read):\n{}\n\nCompaction summary (older chat):\n{}\n\nStable "
      "terminal prefix:\n{}\n\n{}",
      fence_text(or_else(context.loaded_files, "(none yet this session)")),
      fence_text(or_else(context.compaction_summary, "(no older chat to summarize yet)")),
      fence_text(or_else(context.terminal_prefix, "(no stable prefix yet)")), context_data_note);
  // The clock and the two tails change from one reflection to the next, so they are kept out of
  // the slower context above. The prompt comes last, after the material it asks about.
  const std::string moment = fmt::format(
      "Wall clock:\n{}\n\nActive terminal tail:\n{}\n\nRecent chat tail:\n{}\n\n{}\n\n{}", fence_text(context.wall_clock),
      fence_text(context.terminal_tail), fence_text(context.chat_tail), context_data_note, reflection_prompt);

  ai::RoleRequest request;
  request.model = std::string(model);
  request.messages = {
      {fmt::format("You are {} reflecting between iterations.", persona_name(context)), true, ai::MessageRole::System},
      {persona_block(context), true, ai::MessageRole::System},
      {slow_context, true, ai::MessageRole::System},
      {moment, false, ai::MessageRole::User},
  };
  request.timeout = {settings.reflect_timeout_secs, 0};
  // A negative setting becomes 0 before the cast; without this, -1 would turn into 4294967295
  // tokens.
  request.max_tokens = static_cast<std::uint32_t>(std::max<std::int32_t>(0, settings.reflect_max_tokens));
  request.temperature = reflect_temperature;
  request.no_thinking = true;
  return request;
}

// Turns the reply's text into an outcome. It makes no call itself, so it can be used on any text.
std::expected<ReflectOutcome, std::string> reflect_reply_text_read(std::string_view text, std::string model,
                                                                   std::optional<ai::ReplyUsage> usage) {
  ReflectOutcome outcome;
  // Set before any parsing, so even an empty reply comes back with its model and usage and can
  // still be charged.
  outcome.model = std::move(model);
  outcome.usage = usage;
  const std::string_view trimmed = ::base::trim_white_space(text);
  // A blank reply is a success with nothing in it, not an error: the model had nothing to say.
  if (trimmed.empty()) return outcome;
  std::optional<ReflectEnvelope> envelope;
  // The callback returns an error text to turn a candidate down and nothing to accept it.
  // Acceptance also stores the envelope, so the value parsed during the check is the one used
  // afterwards.
  auto read = last_readable_candidate(trimmed, [&](const nlohmann::json& value) -> std::optional<std::string> {
    auto candidate = reflect_envelope_read(value);
    if (!candidate) return std::move(candidate.error());
    envelope = std::move(*candidate);
    return std::nullopt;
  });
  if (!read) return std::unexpected(fmt::format("reflect parse: {}", read.error()));
  // The envelope is dereferenced without a test: a successful read means the callback accepted a
  // candidate, and it fills the envelope just before accepting.
  outcome.memories = std::move(envelope->memories);
  outcome.effects = std::move(envelope->effects);
  outcome.daemon_md_line = std::move(envelope->daemon_md_line);
  outcome.delta = std::move(envelope->delta);
  return outcome;
}

// Makes the call and leaves the reading to reflect_reply_text_read. A failed call and an
// unreadable reply both come back as a string, the second with "reflect parse:" in front.
std::expected<ReflectOutcome, std::string> reflect_reply_read(const ai::ModelHandle& brain,
                                                              const ai::RoleRequest& request) {
  auto reply = brain.complete(request);
  if (!reply) return std::unexpected(ai::ai_call_error_display(reply.error()));
  // The text is passed as a view into the reply, which lives until this function returns; only the
  // model name is moved out of it.
  return reflect_reply_text_read(reply->text, std::move(reply->model), reply->usage);
}

}  // namespace tolvane::daemon
