// The agents panel's state kept by the application between frames: the
// frame's copy of the session rows, the generation it was taken at, and
// the latest steps of each session pulled from the activity feed.
#pragma once

#include "agents/session_scan.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tolvane::app {

struct AgentsPanelView {
  std::vector<agents::SessionRow> rows;
  std::uint64_t generation = 0;
  std::uint64_t last_sequence = 0;  // of the feed, taken so far
  // Session id → its newest step lines, newest last; a few per session.
  std::map<std::string, std::deque<std::string>> steps;
};

inline constexpr std::size_t agents_panel_steps_kept = 3;

}  // namespace tolvane::app
