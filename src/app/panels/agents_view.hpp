// The agents panel's state kept by the application between frames: the
// frame's copy of the session rows and the generation it was taken at; and
// the agent picker's.
#pragma once

#include "agents/agents_panel.hpp"
#include "agents/session_scan.hpp"

#include <base/channel.hpp>

#include <cstdint>
#include <optional>
#include <memory>
#include <variant>
#include <string>
#include <vector>

namespace tolvane::app {

struct AgentsPanelView {
  std::vector<agents::SessionRow> rows;
  std::uint64_t generation = 0;
};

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
