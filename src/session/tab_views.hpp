// The spill pass and the agent-session refresh over the application's real
// tabs: the plain views they read, made from a Tab.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "session/agent_sessions.hpp"
#include "session/scrollback_spill.hpp"
#include "shell/tab.hpp"

namespace tolvane {

// What the spill pass reads and writes of a tab; a tab that is not a shell
// takes part only with its key.
SpillTab spill_view(Tab& tab);

// What the agent-session refresh reads of a tab. The foreground question is
// put to the tab's pseudo-terminal when the refresh asks it.
AgentTabView agent_tab_view(const Tab& tab);

// `scrollback_spill` for the open tabs and the keys of the closed ones.
std::size_t scrollback_spill(std::vector<Tab>& tabs, std::span<const std::string> closed_keys,
                             const SpillSettings& settings, bool force, SpillClock::time_point now);

// `agent_sessions_refresh` for the open tabs.
void agent_sessions_refresh(AgentSessionMap& sessions, const std::vector<Tab>& tabs,
                            std::chrono::steady_clock::time_point now);

}  // namespace tolvane
