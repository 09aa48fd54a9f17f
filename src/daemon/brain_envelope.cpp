// The envelope's candidates are tried from the last object of the reply
// backwards, so a model that shows an example first and answers after is
// read by its answer; the first failure met (the last object's) is the one
// reported.
#include "daemon/brain_envelope.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "daemon/chat_log.hpp"
#include "daemon/gate_verdicts.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <array>

namespace tolvane::daemon {
namespace {

// Turns a model's free text into a typed outcome. `brain_reply_read` makes the call,
// `brain_reply_text_read` trims the text, and `last_readable_candidate` parses each embedded
// object, normalises its tool calls and hands it to `brain_envelope_read`. The envelope then
// becomes an outcome, its wire actions turned into buttons. Errors have two weights: a wrong field
// type fails the candidate and moves the search to an earlier object, while a bad list item costs
// only itself and a warning.
const log::Target logger{"tolvane::daemon::brain"};

// The bytes of the reply quoted in a parse error.
constexpr std::size_t head_bytes = 200;
// The bytes of a dropped item quoted in a warning.
constexpr std::size_t error_text_bytes = 240;

// The order carries meaning: it gives the positions of the array form and decides which error is
// reported when several fields are wrong. The size also caps that array.
constexpr std::array<const char*, 4> envelope_fields = {"speak", "body", "actions", "effects"};

std::string invalid_type(const nlohmann::json& value, std::string_view field, std::string_view expected) {
  return fmt::format("invalid type: {} for `{}`, expected {}", value.type_name(), field, expected);
}

// Only the shape is judged here. An unknown kind still reads and falls out later in
// `chat_actions_from_wire`, and unknown keys are ignored.
std::expected<WireAction, std::string> wire_action_read(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected an action object", item.type_name()));
  WireAction action;
  bool has_label = false, has_kind = false;
  for (auto it = item.begin(); it != item.end(); ++it) {
    const std::string& key = it.key();
    if (key == "label" || key == "kind") {
      if (!it->is_string()) return std::unexpected(invalid_type(*it, key, "a string"));
      (key == "label" ? action.label : action.kind) = it->get<std::string>();
      (key == "label" ? has_label : has_kind) = true;
    } else if (key == "prompt") {
      // A null prompt counts as absent, whereas a null label or kind is an error.
      if (it->is_null()) continue;
      if (!it->is_string()) return std::unexpected(invalid_type(*it, key, "a string"));
      action.prompt = it->get<std::string>();
    } else if (key == "tool") {
      // A tool that does not read leaves the field empty instead of failing the action, so a
      // dismiss keeps its button while an affirm or custom loses it later.
      action.tool = envelope_optional_tool_read(*it);
    }
  }
  if (!has_label) return std::unexpected(std::string("missing field `label`"));
  if (!has_kind) return std::unexpected(std::string("missing field `kind`"));
  return action;
}

void drop_item(const std::string& error, const nlohmann::json& item) {
  logger.warn("daemon envelope :: dropping malformed item ({}) :: {}", error, error_text_240(item));
}

// The outer result says whether the list had a usable type, the inner optional whether there was
// one at all: null gives none, `[]` an empty list. If the middle one of three items is malformed,
// the other two are returned in order.
template <typename T, typename ReadOne>
std::expected<std::optional<std::vector<T>>, std::string> lenient_list_read(const nlohmann::json& value,
                                                                             std::string_view field, ReadOne read_one) {
  if (value.is_null()) return std::optional<std::vector<T>>();
  if (!value.is_array()) return std::unexpected(invalid_type(value, field, "an array"));
  std::vector<T> items;
  for (const auto& item : value) {
    auto read = read_one(item);
    if (read) items.push_back(std::move(*read));
    else drop_item(read.error(), item);
  }
  return std::optional<std::vector<T>>(std::move(items));
}

// One member of the envelope into its field; an error fails the envelope.
std::optional<std::string> field_read(BrainEnvelope& envelope, std::string_view field, const nlohmann::json& value) {
  if (field == "speak") {
    if (!value.is_boolean()) return invalid_type(value, field, "a boolean");
    envelope.speak = value.get<bool>();
  } else if (field == "body") {
    if (!value.is_string()) return invalid_type(value, field, "a string");
    envelope.body = value.get<std::string>();
  } else if (field == "actions") {
    auto actions = envelope_actions_read(value);
    if (!actions) return std::move(actions.error());
    // For null the default empty list stays in place.
    if (*actions) envelope.actions = std::move(**actions);
  } else if (field == "effects") {
    auto effects = daemon_envelope_read(value);
    if (!effects) return std::move(effects.error());
    if (*effects) envelope.effects = std::move(**effects);
  }
  return std::nullopt;
}

// The reader's own words for a candidate that is not JSON; a repeated key
// is a shape error of the envelope and names its field.
std::string syntax_error_text(const json::JsonError& error) {
  // This must match the JSON reader's wording exactly. The prefix is 15 bytes, so for `duplicate
  // key "speak"` (21 bytes) the middle 21 - 15 - 1 = 5 bytes, `speak`, are taken.
  constexpr std::string_view duplicate = "duplicate key \"";
  if (error.reason.starts_with(duplicate) && error.reason.ends_with('"'))
    return fmt::format("duplicate field `{}`",
                       std::string_view(error.reason).substr(duplicate.size(), error.reason.size() - duplicate.size() - 1));
  return fmt::format("{} at line {} column {}", error.reason, error.line, error.column);
}

}  // namespace

// `{"kind":"a.b","x":1}` becomes `{"kind":"plugin","tool":"a.b","args":{"x":1}}`, and a second
// pass changes nothing.
void tool_value_normalise(nlohmann::json& value) {
  if (!value.is_object()) return;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return;
  // This refers into `value`, so the name is copied out and the arguments gathered before `value`
  // is overwritten at the end.
  const std::string& kind_text = kind->get_ref<const std::string&>();
  std::string name;
  if (kind_text == "plugin") {
    const auto tool = value.find("tool");
    if (tool == value.end() || !tool->is_string()) return;
    name = tool->get<std::string>();
  } else if (kind_text.find('.') != std::string::npos) {
    name = kind_text;
  } else {
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  // A non-empty `args` object wins and any keys beside it are lost. An empty or non-object `args`
  // is ignored, and the other keys are gathered instead.
  if (const auto given = value.find("args"); given != value.end() && given->is_object() && !given->empty()) {
    args = *given;
  } else {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key() != "kind" && it.key() != "tool" && it.key() != "args") args[it.key()] = *it;
  }
  value = nlohmann::json{{"kind", "plugin"}, {"tool", std::move(name)}, {"args", std::move(args)}};
}

// Has to run before the envelope is read, since the readers pass each tool value straight to
// `tool_call_from_content`. Members of an unexpected type are left for those readers to report.
void envelope_tools_normalise(nlohmann::json& value) {
  if (!value.is_object()) return;
  if (auto effects = value.find("effects"); effects != value.end() && effects->is_array())
    for (auto& effect : *effects) tool_value_normalise(effect);
  if (auto actions = value.find("actions"); actions != value.end() && actions->is_array())
    for (auto& action : *actions)
      if (action.is_object())
        if (auto tool = action.find("tool"); tool != action.end()) tool_value_normalise(*tool);
}

std::string error_text_240(const nlohmann::json& value) {
  const std::string text = json::write(value, json::Layout::Compact);
  if (text.size() <= error_text_bytes) return text;
  // The mark comes on top of the limit: its three UTF-8 bytes make the longest result 243 bytes.
  return std::string(::base::utf8_byte_prefix(text, error_text_bytes)) + "…";
}

std::expected<std::optional<std::vector<WireAction>>, std::string> envelope_actions_read(const nlohmann::json& value) {
  return lenient_list_read<WireAction>(value, "actions", wire_action_read);
}

std::expected<std::optional<std::vector<ToolCall>>, std::string> daemon_envelope_read(const nlohmann::json& value) {
  return lenient_list_read<ToolCall>(value, "effects", tool_call_from_content);
}

std::optional<ToolCall> envelope_optional_tool_read(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  auto call = tool_call_from_content(value);
  if (call) return std::move(*call);
  logger.warn("daemon envelope :: dropping malformed optional field ({}) :: {}", call.error(), error_text_240(value));
  return std::nullopt;
}

// Absent fields keep their defaults and unknown keys are ignored, so `{}` reads as an envelope
// that stays silent and has no effects.
std::expected<BrainEnvelope, std::string> brain_envelope_read(const nlohmann::json& value) {
  BrainEnvelope envelope;
  if (value.is_object()) {
    // Walking the table rather than the object's own keys makes the first reported error
    // independent of key order.
    for (const char* field : envelope_fields)
      if (auto it = value.find(field); it != value.end())
        if (auto error = field_read(envelope, field, *it)) return std::unexpected(std::move(*error));
    return envelope;
  }
  if (value.is_array()) {
    if (value.size() > envelope_fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected at most 4 elements", value.size()));
    // A shorter array is accepted: `[true,"Hi"]` sets speak and body and leaves both lists empty.
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto error = field_read(envelope, envelope_fields[i], value[i])) return std::unexpected(std::move(*error));
    return envelope;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a brain envelope", value.type_name()));
}

// `read` may run several times and gives its result through what it captures, so it should store
// something only when it succeeds.
std::expected<void, std::string> last_readable_candidate(std::string_view text, const CandidateRead& read) {
  const auto spans = json_objects_scan(text);
  if (spans.empty()) return std::unexpected(std::string("no JSON object"));
  std::optional<std::string> first_error;
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    // A repeated key is refused here because the parsed value could no longer show that there had
    // been two.
    auto value = json::read(*span, {.refuse_duplicate_keys = true});
    std::optional<std::string> error;
    if (value) {
      envelope_tools_normalise(*value);
      error = read(*value);
      if (!error) return {};
    } else {
      error = syntax_error_text(value.error());
    }
    // Both failing paths have set `error` by now, and there is at least one span, so `first_error`
    // holds a text once the loop ends.
    if (!first_error) first_error = std::move(error);
  }
  return std::unexpected(std::move(*first_error));
}

std::expected<std::optional<BrainEnvelope>, std::string> brain_reply_text_read(std::string_view text) {
  const std::string_view trimmed = ::base::trim_white_space(text);
  if (trimmed.empty()) return std::optional<BrainEnvelope>();
  std::optional<BrainEnvelope> envelope;
  auto read = last_readable_candidate(trimmed, [&](const nlohmann::json& value) -> std::optional<std::string> {
    auto candidate = brain_envelope_read(value);
    if (!candidate) return std::move(candidate.error());
    // Stored only after a successful read, so a failed candidate leaves no half-filled envelope
    // behind.
    envelope = std::move(*candidate);
    return std::nullopt;
  });
  if (!read)
    return std::unexpected(
        fmt::format("brain parse: {}; head: {}", read.error(), ::base::utf8_byte_prefix(trimmed, head_bytes)));
  return envelope;
}

// Kinds match by exact, case-sensitive text. A dismiss that carries a tool still becomes a button,
// but its tool is not copied.
std::vector<ChatAction> chat_actions_from_wire(std::vector<WireAction> actions) {
  std::vector<ChatAction> buttons;
  for (WireAction& wire : actions) {
    ChatAction button;
    if (wire.kind == "affirm" && wire.tool) {
      button.kind = ActionKind::Affirm;
      button.call = std::move(wire.tool);
    } else if (wire.kind == "custom" && wire.tool) {
      button.kind = ActionKind::Custom;
      button.call = std::move(wire.tool);
      button.prompt = wire.prompt.value_or("");
    } else if (wire.kind == "dismiss") {
      button.kind = ActionKind::Dismiss;
    } else {
      continue;
    }
    button.label = std::move(wire.label);
    button.id = new_uuid_v4();
    buttons.push_back(std::move(button));
  }
  return buttons;
}

// When `speak` is false, body and actions are discarded even if the model filled them in, while
// effects, model and usage are still passed on.
BrainOutcome brain_outcome_from(BrainEnvelope envelope, std::string model, std::optional<ai::ReplyUsage> usage) {
  BrainOutcome outcome;
  outcome.speak = envelope.speak;
  if (envelope.speak) {
    outcome.body = std::move(envelope.body);
    outcome.actions = chat_actions_from_wire(std::move(envelope.actions));
  }
  outcome.effects = std::move(envelope.effects);
  outcome.model = std::move(model);
  outcome.usage = usage;
  return outcome;
}

std::expected<std::optional<BrainOutcome>, std::string> brain_reply_read(const ai::ModelHandle& brain,
                                                                        const ai::RoleRequest& request) {
  auto reply = brain.complete(request);
  if (!reply) return std::unexpected(ai::ai_call_error_display(reply.error()));
  auto read = brain_reply_text_read(reply->text);
  if (!read) return std::unexpected(std::move(read.error()));
  // The reply was blank: that is neither an error nor an outcome, and its model and usage are not
  // reported.
  if (!*read) return std::optional<BrainOutcome>();
  return std::optional<BrainOutcome>(brain_outcome_from(std::move(**read), std::move(reply->model), reply->usage));
}

}  // namespace tolvane::daemon
