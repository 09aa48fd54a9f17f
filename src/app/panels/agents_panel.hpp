// The agents panel in the frame: the coding agents of this computer as the
// session watcher follows them, shown on the window's left edge while the
// `agents_panel` setting is on, each session a cell with its state and what
// it is doing, one click away from its tile (or its closed tab).
#pragma once

#include "app/app.hpp"

#include "agents/agent_cells.hpp"
#include "app/dock/dock.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tolvane::app {

// Starts the session watcher beside the window; a watcher that cannot start
// is logged and the program runs on without local sessions.
void start_agent_watchers(App& app);

// Where the tile of a process is: an open tab (in the deck's order, in
// the tray, or neither) or a closed one that can still come back.
struct TilePlacement {
  std::uint64_t tab_id = 0;
  bool closed = false;
  std::uint64_t minutes_left = 0;       // closed: rounded up
  std::optional<std::size_t> position;  // open and placed in the deck
  bool in_tray = false;
  bool active = false;
};
using TilePlacements = std::unordered_map<std::int32_t, TilePlacement>;

// The placements of every shell tab's process (open tabs first, then the
// closed ones still in their reopen window, newest first) and of every
// local coding agent started from one of those shells, found through its
// ancestors.
TilePlacements tile_placements(const App& app, Instant now);

// Where the panel's cell says a session of this computer lives; another
// window when no tab of ours runs it.
agents::AgentPlace agent_place(const TilePlacements& placements, std::int32_t pid);

// The same placements as the dock's entries read them.
AgentTabIndex agent_tab_index(const TilePlacements& placements);

// Keeps the panel's copy fresh, and draws the panel when it is on, taking
// its width from the left of the window's work area.
void agents_panel_step(App& app, Frame& frame, const TilePlacements& placements);

// The panel's lists: this computer's sessions, the other computers (shown
// only once the fleet has something), and the agent platform's agents.
void agents_list_ui(const App& app, const TilePlacements& placements, UtcTime now,
                    std::vector<agents::CellAction>& actions);

}  // namespace tolvane::app
