// The companion's toolbelt: what one tool call comes to and what a caller
// lends the executor for it. Every tool answers with a `ToolOutcome`; a
// failure is an outcome with `ok` false whose text begins with the tool's
// own word and a colon, never an error value.
#pragma once

#include "daemon/tool_call.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvane::daemon {

struct KnowledgeShared;  // daemon/knowledge.hpp
struct PersonaState;     // daemon/persona.hpp
struct ScheduleStore;    // daemon/schedule.hpp
struct GateState;        // daemon/gate.hpp
struct PluginRegistry;   // daemon/plugins.hpp
struct LoadedFiles;      // daemon/loaded_files.hpp

struct ToolOutcome {
  std::string text;  // what the call did or why it failed, ready to show
  bool ok = false;
  // Nothing ran: the call could do harm and no click asked for it. The
  // caller shows it as a held proposal the user may click.
  bool needs_click = false;
};

// The persona and the one lock that guards it.
struct PersonaStore {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<PersonaState> state;
};

// What a caller lends the executor for one call; the executor keeps none of
// it after the call.
struct ToolContext {
  std::optional<std::string> cwd;  // the active tab's working folder
  std::shared_ptr<KnowledgeShared> knowledge;
  PersonaStore persona;
  std::shared_ptr<ScheduleStore> schedule;
  std::shared_ptr<GateState> gate;
  std::shared_ptr<LoadedFiles> loaded_files;
  std::shared_ptr<const PluginRegistry> plugins;
  // The checkout of the hot tile: writes outside it wait for a click.
  std::optional<std::string> checkout;
  // True only when the user's click started the call: stored on new
  // schedule entries, and what lets a call that could do harm run.
  bool by_operator = false;
};

// Carries out one call on the caller's thread, blocking it; the single
// switch over the kinds of `ToolCall`.
ToolOutcome run_tool_call(const ToolCall& call, const ToolContext& context);

// The small kinds the executor answers itself, apart for their tests.
// `now`'s text for the given instant in the system's local zone.
std::string now_text(std::chrono::system_clock::time_point at);
// The destructive gate's opinion of a command, running nothing.
ToolOutcome test_destructive_tool(const TestDestructive& call, GateState* gate);
// The answer to run_in_tab, set_activity or open_tab, which the application
// carries out: reaching the executor means they were not routed there.
ToolOutcome dispatch_lost(const ToolCall& call);

// The answer of a call that could do harm and that no click asked for.
inline constexpr std::string_view needs_click_text = "needs your click";

}  // namespace tolvane::daemon
