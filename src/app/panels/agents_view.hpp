// The agents panel's state kept by the application between frames: the
// frame's copy of the session rows, the generation it was taken at, and
// the latest steps of each session pulled from the activity feed.
#pragma once

#include "agents/agents_panel.hpp"
#include "agents/session_scan.hpp"

#include <base/channel.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <variant>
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

// The agent platform's answer to the picker: its agents, or why not.
using PickerReply = std::variant<std::vector<agents::PickerAgent>, std::string>;

// The agent picker (⌘G): the agent platform's agents, filtered as typed.
struct AgentPickerState {
  bool open = false;
  bool loading = false;
  std::string query;
  std::vector<agents::PickerAgent> agents;
  std::optional<std::string> error;
  std::size_t selected = 0;
  std::uint64_t epoch = 0;  // a fresh query field for every opening
  // The reply of the latest fetch only: a new opening replaces it, and an
  // answer to an earlier one is lost with its channel.
  std::shared_ptr<base::Channel<PickerReply>> reply;
};

}  // namespace tolvane::app
