// The dock: the right-hand panel with the meters and the activity stream.
// Each frame it tells the meters sampler and the activity watchers whether
// their output is wanted (waking them only when it turns on), takes the
// newest meter snapshot and activity entries, sizes itself, draws its
// column and then carries out what the user asked of it, saving the four
// dock settings as they change.
#pragma once

#include "app/app.hpp"
#include "app/kit/side_panel.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tolvane::app {

// Where this program shows an agent's process: its tile, the tray, a
// closed tab; by process id, built each frame.
struct AgentTabPlace {
  bool has_tile = false;
  std::uint64_t tile_number = 0;  // 0-based position on the deck
  bool closed = false;
  std::uint64_t minutes_left = 0;
  bool minimized = false;
  std::uint64_t tab_id = 0;
};
using AgentTabIndex = std::unordered_map<std::int32_t, AgentTabPlace>;

// What an entry of the stream (or its card) asks for.
struct FocusTab {
  std::uint64_t tab_id = 0;
};
struct GoToSession {
  std::string session_id;
};
struct OpenConversation {
  std::array<std::uint8_t, 16> agent_id{};
  std::string name;
};
struct OpenMachine {
  std::string name;
};
struct OpenMarkdown {
  std::string title;
  std::string text;
};
struct CopyText {
  std::string text;
};
using EntryAction = std::variant<FocusTab, GoToSession, OpenConversation, OpenMachine, OpenMarkdown, CopyText>;

struct SetFold {
  bool value = false;
};
struct SetMeters {
  bool value = false;
};
struct SetActivity {
  bool value = false;
};
struct SetPaused {
  bool value = false;
};
using DockAction = std::variant<SetFold, SetMeters, SetActivity, SetPaused, EntryAction>;


// The source an entry's agent counts under: 0 Claude Code (this computer),
// 1 brammock, 2 tazuri (a machine), 3 another computer.
std::size_t entry_source(const agents::AgentOrigin& origin);

// Whether the filters let an entry through.
bool stream_shows(const StreamFilters& filters, const agents::ActivityEntry& entry);

// Runs of white space (line breaks too) made one blank, then cut to
// `limit` characters.
std::string collapse_ws_clip(std::string_view text, std::size_t limit);

// Below this width the dock is a narrow rail.
inline constexpr float dock_rail_below = panel_rail_below;
inline constexpr float dock_folded_width = panel_folded_width;

// The dock's width this frame: 50 when folded, else the setting; the live
// width while the grip is dragged; 50 for a value that is not finite; then
// within 50…900 and never more than max(free width − 260, 50).
float dock_width(bool collapsed, float setting, std::optional<float> live, float free_width);


// Writes [app]; a failure logs "dock :: could not save the {label} setting:
// {error}" and the value stays in memory.
void dock_save_setting(App& app, std::string_view label);

// The producers follow the settings: the sampler is wanted while the meters
// show and the watchers while the stream does; each is woken when its flag
// turns on (the first watcher on any change).
void sync_producers(App& app);

// Shows the activity stream, syncs the producers and saves.
void show_activity_stream(App& app);

// Flips a section (the ⌘⇧Y and ⌘⇧U chords and the palette), syncs the
// producers and saves with "activity stream" or "meters".
void toggle_activity_panel(App& app);
void toggle_metrics_panel(App& app);

// Pauses the stream, or resumes it with what came in meanwhile.
void set_stream_paused(App& app, bool paused);

// The entry card's where line: for a local coding agent where its process
// shows in this program; else where the agent runs; with " · {folder}".
std::string entry_where_line(const agents::ActivityEntry& entry,
                             const std::vector<agents::LocalAgentSession>& sessions, const AgentTabIndex& index);

// A short age: "{n}s", "{n}m", "{n}h" or "{n}d" (0s for a time ahead).
std::string short_age(std::chrono::system_clock::duration age);

// The entry card's header line: the agent's name, the context (its where
// line) when not empty, and "{HH:MM:SS} ({age} ago)" in local time.
std::string entry_header_text(const agents::ActivityEntry& entry, std::string_view context,
                              std::chrono::system_clock::time_point now);

// Carries out one entry action.
void run_entry_action(App& app, Frame& frame, const EntryAction& action, const AgentTabIndex& index);

// Applies the fold outcome, then each action in order.
void apply_dock_outputs(App& app, Frame& frame, const FoldOutcome& fold, const std::vector<DockAction>& actions,
                        const AgentTabIndex& index);

// The frame's dock: focus and producer sync, snapshot and drain, then the
// panel at the right of `free` (the area the earlier panels left) and its
// outputs. Answers the width it took (0 when hidden).
float dock_panel_ui(App& app, Frame& frame, const Rect& free, const AgentTabIndex& index);

}  // namespace tolvane::app
