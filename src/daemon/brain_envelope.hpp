// Reading the brain's reply: the JSON envelope of whether to speak, the
// words, the buttons and the effects, found among the prose, fences and
// second thoughts a model wraps it in. Short forms of plug-in calls are
// rewritten into the long one; a single malformed button or effect is
// dropped with a warning instead of losing the whole turn.
#pragma once

#include "ai/model_handle.hpp"
#include "daemon/actions.hpp"
#include "daemon/tool_call.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// One proposed button as the model wrote it.
struct WireAction {
  std::string label;
  std::string kind;  // affirm, dismiss and custom lead to a button
  std::optional<ToolCall> tool;
  std::optional<std::string> prompt;
};

struct BrainEnvelope {
  bool speak = false;
  std::string body;
  std::vector<WireAction> actions;
  std::vector<ToolCall> effects;
};

// A plug-in call written with its dotted tool name as the kind, or with its
// arguments beside `tool` rather than in `args`, becomes
// {"kind":"plugin","tool":…,"args":{…}}; any other value is left alone.
void tool_value_normalise(nlohmann::json& value);
// The same for every effect and every action's tool of an envelope value.
void envelope_tools_normalise(nlohmann::json& value);

// The value as compact JSON, cut to at most 240 bytes between characters
// with "…" at the cut: for log lines.
std::string error_text_240(const nlohmann::json& value);

// The lenient list readers of a reply: none for null, an error for
// anything but an array, else every item that reads, in order; an item
// that does not read is logged at warning level and dropped.
std::expected<std::optional<std::vector<WireAction>>, std::string> envelope_actions_read(const nlohmann::json& value);
std::expected<std::optional<std::vector<ToolCall>>, std::string> daemon_envelope_read(const nlohmann::json& value);
// An action's `tool`: none for null, and none (with a warning) for a value
// that is no tool call.
std::optional<ToolCall> envelope_optional_tool_read(const nlohmann::json& value);

// One parsed candidate read as an envelope: an object (or an array of
// speak, body, actions, effects in that order). A field of the wrong kind
// fails the whole candidate with a message naming it; a malformed list
// item is logged and dropped.
std::expected<BrainEnvelope, std::string> brain_envelope_read(const nlohmann::json& value);

// Reads one candidate after its tool calls were normalised; an error text
// fails the candidate.
using CandidateRead = std::function<std::optional<std::string>(const nlohmann::json& value)>;

// The reply's candidate objects tried from the last back (parsed,
// normalised, read), stopping at the first that reads. The error of the
// last object in the text when none reads, "no JSON object" when the text
// holds none. Shared by every reader of a model's JSON reply.
std::expected<void, std::string> last_readable_candidate(std::string_view text, const CandidateRead& read);

// The reply's text read as an envelope: the last candidate object that
// reads wins. None when the text is only white space; otherwise an error
// "brain parse: {error}; head: {the first 200 bytes}" when no object reads.
std::expected<std::optional<BrainEnvelope>, std::string> brain_reply_text_read(std::string_view text);

// The buttons of the read actions, in order, each with a fresh id: "affirm"
// with a tool runs it, "custom" with a tool runs it with its prompt,
// "dismiss" runs nothing; other kinds, and affirm or custom without a tool,
// give no button.
std::vector<ChatAction> chat_actions_from_wire(std::vector<WireAction> actions);

// What a successful turn yields. Body and buttons only when the model
// chose to speak; the effects either way.
struct BrainOutcome {
  std::string body;
  std::vector<ChatAction> actions;
  std::vector<ToolCall> effects;
  std::string model;  // the reply's, else the request's
  std::optional<ai::ReplyUsage> usage;
  bool speak = false;
};

// The envelope of a reply made into the turn's outcome.
BrainOutcome brain_outcome_from(BrainEnvelope envelope, std::string model, std::optional<ai::ReplyUsage> usage);

// Asks the brain's model and reads its answer, the calling thread waiting.
// None when the model answered only white space; an error text when the
// call failed (its display text) or no envelope reads ("brain parse: …").
std::expected<std::optional<BrainOutcome>, std::string> brain_reply_read(const ai::ModelHandle& brain,
                                                                        const ai::RoleRequest& request);

}  // namespace tolvane::daemon
