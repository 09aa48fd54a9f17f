// Reading the brain's reply: the JSON envelope of whether to speak, the
// words, the buttons and the effects, found among the prose, fences and
// second thoughts a model wraps it in. Short forms of plug-in calls are
// rewritten into the long one; a single malformed button or effect is
// dropped with a warning instead of losing the whole turn.
#pragma once

#include "ai/model_handle.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// One proposed button. `tool` is the call as the model wrote it (already
// normalised); reading it as a typed call is the caller's step.
struct WireAction {
  std::string label;
  std::string kind;  // affirm, dismiss and custom lead to a button
  std::optional<nlohmann::json> tool;
  std::optional<std::string> prompt;
};

// The envelope as read. `effects` hold each call's JSON value, normalised.
struct BrainEnvelope {
  bool speak = false;
  std::string body;
  std::vector<WireAction> actions;
  std::vector<nlohmann::json> effects;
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

// One parsed candidate read as an envelope: an object (or an array of
// speak, body, actions, effects in that order). A field of the wrong kind
// fails the whole candidate with a message naming it; a malformed list
// item is logged and dropped.
std::expected<BrainEnvelope, std::string> brain_envelope_read(const nlohmann::json& value);

// The reply's text read as an envelope: the last candidate object that
// reads wins. None when the text is only white space; otherwise an error
// "brain parse: {error}; head: {the first 200 bytes}" when no object reads.
std::expected<std::optional<BrainEnvelope>, std::string> brain_reply_text_read(std::string_view text);

// A turn's reply: the envelope, and who answered at what cost.
struct BrainReply {
  BrainEnvelope envelope;
  std::string model;  // the reply's, else the request's
  std::optional<ai::ReplyUsage> usage;
};

// Asks the brain's model and reads its answer, the calling thread waiting.
// None when the model answered only white space; an error text when the
// call failed (its display text) or no envelope reads ("brain parse: …").
std::expected<std::optional<BrainReply>, std::string> brain_reply_read(const ai::ModelHandle& brain,
                                                                      const ai::RoleRequest& request);

}  // namespace tolvane::daemon
