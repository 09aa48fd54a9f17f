// The prompt of one brain turn: five messages, the first four stable
// between turns and marked for the provider's prompt cache (identity, main
// prompt, persona, stable context), the fifth carrying what changes every
// few seconds and the turn's own text. Every text that did not come from
// the user is fenced so that nothing inside it can close its fence, and
// followed by a note that it is data, not instructions.
#pragma once

#include "ai/role_request.hpp"
#include "daemon/daemon_config.hpp"
#include "daemon/events.hpp"
#include "daemon/persona.hpp"
#include "daemon/turn_context.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::daemon {

struct KnowledgeShared;  // daemon/knowledge.hpp

// What a turn answers.
struct TurnInput {
  // An ambient trigger, borrowed for the turn.
  struct Trigger {
    const daemon::Trigger& trigger;
  };
  // A user message; `forced` when the loop's pre-gate decided it demands
  // an answer.
  struct Message {
    std::string text;
    bool forced = false;
  };
  // A tool call (or a batch) that ran. `from_effects` is false when the
  // user clicked a proposed button. `chain_origin` is the user message
  // that began the chain (empty when none).
  struct ToolResult {
    std::string tool;  // the call's one-line label
    std::string output;
    bool ok = false;
    bool from_effects = false;
    std::string chain_origin;
  };
  std::variant<Trigger, Message, ToolResult> value;
};

// The text in a backtick fence longer than any backtick run inside it
// (at least three), so that the text cannot close it:
// fence, "\n", text, "\n", fence.
std::string fence_text(std::string_view text);


// The persona block: identity, traits, user model, rapport, the last 40
// lines of daemon.md (read afresh, fenced) and the newest 8 memories
// (fenced, labelled as data). Takes `persona_mutex` for the whole build and
// the memory cache's own lock inside it. A daemon.md that cannot be read
// gives an empty tail.
std::string persona_block(std::mutex& persona_mutex, const PersonaState& persona, KnowledgeShared* knowledge);

// The same for a turn's context, whose persona stands behind its lock (a
// context without one gets the default persona's).
std::string persona_block(const TurnContext& context);
// The persona's name, copied under its lock.
std::string persona_name(const TurnContext& context);

// The identity message of the persona named `name`.
std::string identity_text(std::string_view name);

// The main prompt, followed by the plug-in tools and how to call them
// when the list is not blank.
std::string main_prompt_text(std::string_view plugin_tools);

// The turn's request: the five messages and the settings' limits.
ai::RoleRequest turn_request_build(std::string_view model, const DaemonConfig& settings, const TurnContext& context,
                                   const TurnInput& input, std::string_view plugin_tools);

// The fixed notes that follow fenced texts; prompts of reflection and
// compaction use them too.
extern const std::string_view context_data_note;
extern const std::string_view tool_output_data_warning;

}  // namespace tolvane::daemon
