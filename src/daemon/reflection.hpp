// Reflection between turns: one call of the brain role with a prompt of its
// own, asking for a line for daemon.md, memories worth keeping, a small
// change of the traits and housekeeping effects. Applying what comes back
// (saving, appending, moving the traits, firing the allowed effects) is
// the caller's.
#pragma once

#include "ai/model_handle.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/persona.hpp"
#include "daemon/tool_call.hpp"
#include "daemon/turn_context.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

// One memory the reflection proposes. The kind is passed on as written
// ("project|preference|incident|person|note" is what the prompt offers).
struct WireMemory {
  std::string memory_kind;
  std::string body;
  std::vector<std::string> tags;  // empty when absent
};

// The reply's object. One malformed memory fails the whole object; a
// malformed effect is only dropped, with a warning.
struct ReflectEnvelope {
  std::optional<std::string> daemon_md_line;
  std::vector<WireMemory> memories;
  std::optional<PersonalityDelta> delta;
  std::vector<ToolCall> effects;
};

struct ReflectOutcome {
  std::vector<WireMemory> memories;
  std::vector<ToolCall> effects;
  std::optional<std::string> daemon_md_line;
  std::optional<PersonalityDelta> delta;
  std::string model;  // the reply's, else the request's
  std::optional<ai::ReplyUsage> usage;
};

// An object (fields in any order, unknown ones skipped, a field twice
// refused) or an array of the four values in order.
std::expected<ReflectEnvelope, std::string> reflect_envelope_read(const nlohmann::json& value);

// The reflection's request: four messages (identity, persona block and the
// slow context cache-marked; the clock, tail, chat and the reflection
// prompt last), the reflection's own limits and a temperature of 0.3.
ai::RoleRequest reflect_request_build(std::string_view model, const DaemonConfig& settings,
                                      const TurnContext& context);

// The reply's text read: a blank reply is an empty outcome (nothing to
// say is no failure); otherwise the last candidate object that reads, or
// "reflect parse: {error}".
std::expected<ReflectOutcome, std::string> reflect_reply_text_read(std::string_view text, std::string model,
                                                                   std::optional<ai::ReplyUsage> usage);

// Asks the model, the calling thread waiting; a failed call gives its
// display text.
std::expected<ReflectOutcome, std::string> reflect_reply_read(const ai::ModelHandle& brain,
                                                              const ai::RoleRequest& request);

}  // namespace tolvane::daemon
