// The agents panel's narrow form: a column of compact cells for the local
// coding-agent sessions, the user's other computers (each under a small
// header) and the agent platform's agents. It keeps no state; a session's
// cell acts as the panel's cells do, and a click on a platform agent's
// cell asks for its conversation.
#pragma once

#include "agents/agents_panel.hpp"
#include "app/dock/dock.hpp"
#include "base/color.hpp"

#include <string_view>

#include <vector>

namespace tolvane::app {

// The rail's body, drawn at the cursor in the current window's width.
void agents_rail_ui(const agents::AgentsPanelState& state, UtcTime now, const AgentTabIndex& index,
                    std::vector<agents::AgentPanelAction>& actions);

// The colour of another computer's header: ghost when stale, else muted.
Color computer_header_color(bool stale);

// The status colour and halo of a platform agent's run state.
struct RunStatus {
  Color color;
  bool halo = false;
};
RunStatus run_status(std::string_view run_state);

}  // namespace tolvane::app
