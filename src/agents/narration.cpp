// The transcript narrator and its bounded queue.
#include "agents/narration.hpp"

#include <base/white_space.hpp>
#include <fmt/format.h>

#include "agents/claude_lines.hpp"
#include "agents/tool_calls.hpp"
#include "base/log.hpp"

namespace tolvane::agents {
namespace {

// The target is a function-local static, built on the first call, so logging does not depend on
// the order in which globals are initialized.
const log::Target& logger() {
  static const log::Target target("tolvane::agents");
  return target;
}

// field() hands out a reference to this value when there is nothing to find, so it has to live as
// long as the program.
const nlohmann::json null_json;

// Lookups can be chained without checks: a non-object or a missing key gives the shared null,
// which is neither string, array nor object and equals no text. The result refers into `object`,
// so `object` must outlive it.
const nlohmann::json& field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return null_json;
  auto it = object.find(key);
  return it == object.end() ? null_json : *it;
}

std::optional<std::string> nonempty_string(const nlohmann::json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Marks text that the person did not type as a prompt. Only leading white space is skipped, so "
// <note>" counts as a tag while "a <note>" does not.
bool starts_like_tag(std::string_view text) {
  const std::string_view trimmed = ::base::trim_white_space(text);
  // The pointer difference is the number of leading blanks; it holds because the trimmed view
  // points into `text` itself.
  const std::string_view lead = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
  return lead.starts_with("<") || lead.starts_with("[Request interrupted");
}

// "src/a.cpp" gives "a.cpp". When nothing useful follows the last slash, as in "src/" or "src/..",
// the whole trimmed path is returned, so a line never ends in an empty name or in dots.
std::string last_path_part(std::string_view path) {
  const std::string trimmed(::base::trim_white_space(path));
  const auto slash = trimmed.find_last_of('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return trimmed;
  return name;
}

// floor rounds towards the earlier millisecond for times before 1970 as well, where a plain cast
// would round towards zero.
std::int64_t millis_of(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// The text of a tool result: a string cut with its note, or the first 256
// blocks of an array joined by line breaks.
std::string outcome_text(const nlohmann::json& content) {
  if (content.is_string()) return clip_bytes_note(content.get_ref<const std::string&>(), step_text_bytes);
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  std::size_t n = 0;
  for (const auto& entry : content) {
    // Entries of every type count towards the 256, including those skipped below, so the work is
    // bounded whatever the array holds.
    if (n++ == 256) break;
    const auto& type = field(entry, "type");
    std::string piece;
    if (type == "image") {
      piece = "[a picture]";
    } else if (type == "text") {
      const auto& text = field(entry, "text");
      piece = text.is_string() ? text.get<std::string>() : std::string{};
    } else {
      continue;
    }
    const std::string_view sep = first ? "" : "\n";
    // `first` changes only when an entry yields a piece, so skipped entries leave no blank lines.
    first = false;
    if (out.size() + sep.size() + piece.size() <= step_text_bytes) {
      out.append(sep).append(piece);
      continue;
    }
    std::string joined = std::string(sep) + piece;
    // `out` never exceeds the limit before this point, so the subtraction cannot wrap. The loop
    // below then moves the cut back off UTF-8 continuation bytes: with room for 1 byte of a
    // two-byte "é", the byte at index 1 is a continuation, room drops to 0 and the character is
    // left out whole.
    std::size_t room = step_text_bytes - out.size();
    while (room > 0 && room < joined.size() && (static_cast<unsigned char>(joined[room]) & 0xC0) == 0x80) --room;
    out.append(joined, 0, room);
    out += "\n…more not shown";
    break;
  }
  return out;
}

// The block must hold a non-empty string "name", which transcript_narrator checks before calling;
// the lookup on a const object has no fallback for a missing key.
void tool_call_step(NarrationState& state, const nlohmann::json& block, std::string_view line_id, std::size_t index,
                    UtcTime time) {
  const std::string name = clip_ellipsis(block["name"].get_ref<const std::string&>(), 80);
  const nlohmann::json& input = field(block, "input");
  std::optional<std::string> id;
  // Clipped to 128 exactly as push_outcome clips its id. The two must stay alike, or a result
  // would no longer find its call.
  if (auto raw = nonempty_string(field(block, "id"))) id = clip_ellipsis(*raw, 128);

  const auto& command = field(input, "command");
  const bool git = name == "Bash" && command.is_string() && is_git_commit_or_push(command.get_ref<const std::string&>());
  const std::string summary = tool_use_summary(name, input);
  // True when the summary is no more than the tool's own name. Such a summary is left out of the
  // line, so that it does not read "ran Bash".
  const bool plain = summary == clip_ellipsis(collapse_ws(name), 80);

  std::string text;
  if (name == "MultiEdit") {
    const auto& path = field(input, "file_path");
    const bool usable = path.is_string() && !::base::trim_white_space(path.get_ref<const std::string&>()).empty();
    text = usable ? fmt::format("edited {}", last_path_part(path.get_ref<const std::string&>())) : "edited a file";
  } else if (name == "Bash") {
    // A description given with the command already reads as a sentence and stands alone; otherwise
    // the summary follows "ran".
    if (json_str_trimmed(input, "description")) text = summary;
    else text = plain ? "ran a command" : fmt::format("ran {}", summary);
  } else {
    text = tool_verb_line(name, plain ? std::string_view{} : std::string_view(summary));
  }

  SessionStep step;
  step.kind = git ? StepKind::GitCall : StepKind::ToolCall;
  step.line = collapse_ws_clip(text, 160);
  step.sections = claude_tool_sections(name, input);
  // With an id the key does not depend on the line, so the same call read again gets the same key.
  // Without one, the line id and the block's index tell apart several calls in one message.
  step.key = id ? fmt::format("{}/use/{}", state.key, *id) : fmt::format("{}/{}/{}", state.key, line_id, index);
  // This is the key that push_outcome builds from "tool_use_id". A call without an id gets no
  // result key, as no result could name it.
  if (id) step.result_key = fmt::format("{}/{}", state.key, *id);
  step.origin = state.origin;
  step.time = time;
  push_session_event(state, std::move(step));
}

// Only a boolean true marks an error; an absent or oddly typed "is_error" counts as success.
void push_outcome(NarrationState& state, const nlohmann::json& block, std::string_view use_id, UtcTime time) {
  ToolOutcome outcome;
  outcome.result_key = fmt::format("{}/{}", state.key, clip_ellipsis(use_id, 128));
  const auto& error = field(block, "is_error");
  outcome.is_error = error.is_boolean() && error.get<bool>();
  outcome.time = time;
  outcome.text = outcome_text(field(block, "content"));
  push_session_event(state, std::move(outcome));
}

// A user line carries either tool results or a prompt. Results are pushed as they are met, for
// helpers too; the prompt is only remembered and becomes a step at the end, once it is certain
// that the line held no results.
void user_line(NarrationState& state, const nlohmann::json& line, const nlohmann::json& content,
               std::string_view line_id, UtcTime time) {
  bool results = false;
  std::optional<std::string> candidate;
  if (content.is_array()) {
    for (const auto& block : content) {
      const auto& type = field(block, "type");
      if (type == "tool_result") {
        if (auto use_id = nonempty_string(field(block, "tool_use_id"))) {
          push_outcome(state, block, *use_id, time);
          results = true;
        }
      } else if (type == "text" && !candidate) {
        const auto& text = field(block, "text");
        // The first text that does not look like a tag wins, so a prompt behind an inserted tag
        // block is still found.
        if (text.is_string() && !starts_like_tag(text.get_ref<const std::string&>())) candidate = text.get<std::string>();
      }
    }
  } else if (content.is_string()) {
    candidate = content.get<std::string>();
  }
  if (results || state.helper || !is_human_prompt(line) || !candidate) return;
  // String content was taken without a test above, so the tag test is needed here; blank prompts
  // of either form end here as well.
  if (starts_like_tag(*candidate) || ::base::trim_white_space(*candidate).empty()) return;
  SessionStep step;
  step.kind = StepKind::Prompt;
  // The prefix is added before the last clip, so its 11 characters count towards the 160.
  step.line = collapse_ws_clip(fmt::format("you asked: {}", first_line_clip(*candidate, 160)), 160);
  step.sections.push_back({"you asked", StepSection::Body::Text, clip_bytes_note(*candidate, step_text_bytes), {}});
  step.key = fmt::format("{}/{}/prompt", state.key, line_id);
  step.origin = state.origin;
  step.time = time;
  push_session_event(state, std::move(step));
}

}  // namespace

// Counts text only, not the size of the structures. push_session_event adds this number and
// trim_activity_queue subtracts it, so an event's text must not change while it is queued.
std::size_t session_event_bytes(const SessionEvent& event) {
  if (const auto* outcome = std::get_if<ToolOutcome>(&event)) return outcome->result_key.size() + outcome->text.size();
  const auto& step = std::get<SessionStep>(event);
  std::size_t n = step.line.size() + step.key.size() + step.result_key.value_or("").size() + step.body.value_or("").size();
  for (const auto& section : step.sections) n += section.title.size() + section.text.size() + section.after.size();
  return n;
}

NarrationState NarrationState::for_session(std::string session_id, LocalAgent origin) {
  NarrationState state;
  state.key = "cc/" + session_id;
  state.origin = std::move(origin);
  return state;
}

// A helper gets a quarter of a session's bytes and a tenth of its replayed steps, since several
// helpers may run beside one session. The `helper` flag makes the narrator accept sidechain lines
// and leave out prompts and said text.
NarrationState NarrationState::for_helper(std::string_view session_id, std::string_view helper_id, LocalAgent origin) {
  NarrationState state;
  state.key = fmt::format("cc/{}/{}", session_id, helper_id);
  state.origin = std::move(origin);
  state.byte_cap = 524'288;
  state.quiet_limit = 4;
  state.helper = true;
  return state;
}

// Drops events from the front, oldest first, until the limits hold. Callers that set `quiet` call
// this at once, because the lower limit applies to events already queued too.
void trim_activity_queue(NarrationState& state) {
  const std::uint64_t limit = state.quiet ? state.quiet_limit : narration_step_limit;
  auto drop_front = [&] {
    const SessionEvent& front = state.queue.front();
    const std::uint64_t size = session_event_bytes(front);
    // Stops at 0 instead of wrapping; a wrapped count would look like a full queue and drain it.
    state.bytes = state.bytes > size ? state.bytes - size : 0;
    if (std::holds_alternative<SessionStep>(front) && state.steps > 0) --state.steps;
    state.queue.pop_front();
  };
  for (;;) {
    // Results are not steps, so they need a limit of their own: 2 × 400 + 32 = 832 items live, 112
    // for a session in replay. When there are too many steps, results in front of the oldest step
    // go with it.
    if (state.steps > limit || state.queue.size() > 2 * limit + 32) {
      if (state.queue.empty()) return;
      drop_front();
    } else if (state.bytes > state.byte_cap && state.queue.size() > 1) {
      drop_front();
    } else {
      return;
    }
  }
}

void push_session_event(NarrationState& state, SessionEvent event) {
  // The size and the kind are read before the event is moved into the queue.
  state.bytes += session_event_bytes(event);
  if (std::holds_alternative<SessionStep>(event)) ++state.steps;
  state.queue.push_back(std::move(event));
  trim_activity_queue(state);
}

// The counters describe the queue, so they are cleared with it; otherwise the next push would trim
// against text that has already left.
std::vector<SessionEvent> drain_activity_items(NarrationState& state) {
  std::vector<SessionEvent> out(std::make_move_iterator(state.queue.begin()), std::make_move_iterator(state.queue.end()));
  state.queue.clear();
  state.steps = 0;
  state.bytes = 0;
  return out;
}

void push_said_step(NarrationState& state, std::string_view text, UtcTime time, std::string_view local_key) {
  if (::base::trim_white_space(text).empty()) return;
  SessionStep step;
  step.kind = StepKind::Said;
  step.line = collapse_ws_clip(first_line_clip(text, 160), 160);
  step.body = clip_bytes_note(text, step_text_bytes);
  step.key = fmt::format("{}/{}", state.key, local_key);
  step.origin = state.origin;
  step.time = time;
  push_session_event(state, std::move(step));
}

// One line can give several events, in the order of its blocks. Lines that are not messages, and
// blocks of other types, give none.
void transcript_narrator(NarrationState& state, const nlohmann::json& line) {
  if (!line.is_object()) return;
  const auto& sidechain = field(line, "isSidechain");
  // Sidechain lines belong to a helper, whose own transcript is read with its own state; a session
  // would otherwise tell them as its own.
  if (!state.helper && sidechain.is_boolean() && sidechain.get<bool>()) return;

  UtcTime time = state.time;
  if (const auto& stamp = field(line, "timestamp"); stamp.is_string())
    if (auto parsed = parse_rfc3339(stamp.get_ref<const std::string&>())) time = *parsed;

  std::string line_id;
  if (auto uuid = nonempty_string(field(line, "uuid"))) {
    line_id = clip_ellipsis(*uuid, 128);
  } else {
    const auto& message_id = field(field(line, "message"), "id");
    // Without a uuid the key is built from the time and the message id, for example "t1500/m1" for
    // 1.5 seconds after 1970. With no message id the part after the slash is empty.
    line_id = fmt::format("t{}/{}", millis_of(time),
                          message_id.is_string() ? clip_ellipsis(message_id.get_ref<const std::string&>(), 128) : "");
  }

  const auto& type = field(line, "type");
  const auto& message = field(line, "message");
  if (!message.is_object() || !(type == "assistant" || type == "user")) return;
  const auto& content = field(message, "content");

  if (type == "user") {
    user_line(state, line, content, line_id, time);
    return;
  }
  if (content.is_string()) {
    // "/0" gives a plain string the same key as a text block at index 0.
    if (!state.helper) push_said_step(state, content.get_ref<const std::string&>(), time, line_id + "/0");
    return;
  }
  if (!content.is_array()) return;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto& block = content[i];
    const auto& block_type = field(block, "type");
    if (block_type == "text") {
      const auto& text = field(block, "text");
      if (text.is_string() && !state.helper)
        push_said_step(state, text.get_ref<const std::string&>(), time, fmt::format("{}/{}", line_id, i));
    } else if (block_type == "tool_use" && nonempty_string(field(block, "name"))) {
      // The index counts all blocks, not only the tool calls, so keys within a line cannot
      // collide.
      tool_call_step(state, block, line_id, i, time);
    }
  }
}

void note_unreadable_line(std::string_view line) {
  logger().debug("agents :: skipped a transcript line that is not JSON ({} bytes)", line.size());
}

void feed_transcript_lines(NarrationState& state, std::string_view bytes) {
  for_each_json_line(bytes, [&](const nlohmann::json& line) { transcript_narrator(state, line); });
}

}  // namespace tolvane::agents
