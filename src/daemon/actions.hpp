// The buttons under the companion's messages: a click marks its line
// resolved and runs the action's tool call, at once on the UI thread for
// the kinds that only queue or show something, else on a named worker
// that posts a Tool line and reports to the main loop.
#pragma once

#include "daemon/companion.hpp"
#include "daemon/tool_call.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tolvane::daemon {

struct AtClick {};
struct NoFolder {};
using FolderChoice = std::variant<AtClick, NoFolder, std::string>;

enum class ActionKind { Affirm, Dismiss, Custom };

struct ChatAction {
  ActionKind kind = ActionKind::Dismiss;
  std::optional<ToolCall> call;  // Affirm and Custom
  std::string prompt;            // Custom
  std::string label;
  FolderChoice folder = AtClick{};
  std::string id;
};

struct OpenTabRequest {
  std::optional<std::string> path, contents, title;
  bool focus = false;
};
struct RunInTabRequest {
  std::string command;  // never holds control characters
  std::optional<std::string> purpose;
};
using TabRequest = std::variant<OpenTabRequest, RunInTabRequest>;

// What the workers call; the toolbelt fills these in. Each returns the
// result text and whether it succeeded. `tool` takes every kind that is
// not handled here (all but shell, run_in_tab, set_activity, open_tab and
// save_memory).
struct ToolRunners {
  std::function<std::pair<std::string, bool>(const Shell&, const std::optional<std::string>& folder)> shell;
  std::function<std::pair<std::string, bool>(const ToolCall&, const std::optional<std::string>& folder)> tool;
};

// The UI side of the actions: the queue the application drains every
// frame, the hot-tile folder, and the runners.
struct ActionDesk {
  std::mutex tabs_mutex;
  std::deque<TabRequest> tab_requests;  // oldest first
  std::mutex folder_mutex;
  std::optional<std::string> hot_tile_folder;
  ToolRunners runners;
};

// A click. The line is marked resolved in the same locked step that finds
// the action, so a second click on an answered line runs nothing.
void daemon_act(DaemonHandle& handle, ActionDesk& desk, std::string_view message_id, std::string_view action_id);
void dispatch_action(DaemonHandle& handle, ActionDesk& desk, ToolCall call, FolderChoice folder);


// A memory the user saved with a click: asked of the memory gate (charged
// as direct work), then kept in the store when the gate says keep and its
// salience reaches the floor. The line to post and whether it was saved.
std::pair<std::string, bool> remember_clicked_memory(const SaveMemory& memory, std::string_view context,
                                                     const GateState* gate, KnowledgeShared* knowledge,
                                                     DailyBudget* budget, float salience_floor);

// The companion's status detail while it proposes a tab that says neither
// why nor which file: "sharing a tab".
std::string default_open_tab_detail();

// Opens the file in the desktop's program for it (`xdg-open`, the path its
// one argument) and waits for it; reports nothing, not even a missing
// opener.
void open_with_desktop(const std::filesystem::path& path);
std::string tool_call_summary(const ToolCall& call);

// A command a model proposed for a shell tab, without the control
// characters (C0 and DEL) that would run or alter it as typed input.
std::string strip_controls(std::string_view text);

}  // namespace tolvane::daemon
