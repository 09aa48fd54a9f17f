// The agent picker: a keyboard-first modal listing the agent platform's
// agents, filtered by a fuzzy query, opening the chosen one in a new agent
// tab. Opening it starts a fetch in the background; the frame never waits.
#pragma once

#include "app/app.hpp"

namespace tolvane::app {

inline constexpr std::string_view picker_not_configured_text =
    "brammock: not configured — set [brammock].pat in config.toml or $TOLVANE_BRAMMOCK_PAT";

// Opens the picker with a clean slate and asks for the agent list.
void brammock_agents_refresh(App& app);

// The picker's frame while it is open: takes the reply, reads its keys,
// dims the window and draws the list.
void agent_picker_step(App& app, Frame& frame);

}  // namespace tolvane::app
