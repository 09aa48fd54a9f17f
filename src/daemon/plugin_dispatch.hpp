// Routing a plug-in tool call of the companion to the plug-in that declared
// the tool. Every way the routing fails becomes a sentence the model can act
// on, and a tool that changes something runs only on the user's click.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "daemon/plugins.hpp"

namespace tolvane::daemon {

// What a dispatched call came to. `needs_click`: the tool changes something
// and no click asked for it, so nothing ran; the caller holds the call as a
// proposal for the user to click.
struct PluginOutcome {
  std::string text;
  bool ok = false;
  bool needs_click = false;
};

// Calls the plug-in that declared `tool` ("<plugin>.<verb>") with `args`
// unchanged and the active tab's folder, blocking while it works. The name
// and the arguments come from a model's reply: the name is only looked up,
// never turned into anything else. `clicked` is true only when the user's
// click started the call. A failure is an outcome with `ok` false whose text
// begins with the tool name.
PluginOutcome plugin_dispatch(const PluginRegistry* registry, std::string_view tool, const nlohmann::json& args,
                              const std::optional<std::string>& folder, bool clicked);

}  // namespace tolvane::daemon
