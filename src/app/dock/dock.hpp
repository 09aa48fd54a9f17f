// The dock: the right-hand panel with the meters and the activity stream.
// Each frame it tells the meters sampler and the activity watchers whether
// their output is wanted (waking them only when it turns on), takes the
// newest meter snapshot and activity entries, sizes itself, draws its
// column and then carries out what the user asked of it, saving the four
// dock settings as they change.
#pragma once

#include "agents/activity_text.hpp"
#include "app/app.hpp"
#include "config/theme.hpp"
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
  bool focused = false;  // the tab in front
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

// Whether the filters let an entry through: its source is shown, it is
// the agent shown alone (when one is), and the filter text, trimmed, is
// empty or found, ignoring the case of ASCII letters, in its line, its
// agent's name, its helper's title, its key or where its agent runs.
bool stream_shows(const StreamFilters& filters, const agents::ActivityEntry& entry);

// Every source shown, no agent alone, no filter text.
void clear_stream_filters(StreamFilters& filters);

// The filter field held the keyboard in frame `mark`: the keys of that
// frame and the next are its own and never reach the terminal.
bool filter_holds_keys(std::optional<std::uint64_t> mark, std::uint64_t frame);

// Whether the stream's filter field takes this frame's keys.
bool dock_filter_takes_keys(const App& app);

inline constexpr std::string_view stream_empty_text =
    "Nothing yet. Every step your agents take shows up here as it happens.";
inline constexpr std::string_view stream_no_match_text = "Nothing matches what the stream is showing.";

// The paused stream's banner: "paused · resume", or with "{n} new" held.
std::string paused_banner_text(std::size_t held);

// The rail's paused badge: "‖", "‖{n}" below 1,000 held, else "‖{n/1000}k"
// with one decimal.
std::string paused_badge_text(std::size_t held);

// How many status dots the rail shows: one per 16 points of height left,
// no more than the visible steps, at most 14.
std::size_t rail_dot_count(float height_left, std::size_t visible);

// The activity texts' own clipping: white space collapsed, "…" at a cut.
using agents::collapse_ws_clip;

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

// A step's length: "{n}ms" under a second, "{s.s}s" under a minute,
// "{m}m {s}s" under an hour, else "{h}h {m}m" (a negative one reads 0ms).
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// A row's time column: "%H:%M" for a step of today (local dates), else
// "%b %-d %H:%M".
std::string row_time(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now);

// When the step was taken, on the system clock.
std::chrono::system_clock::time_point entry_start(const agents::ActivityEntry& entry);

// What a stream row and its card call the step: its title, or the word of
// its kind when it has none.
std::string entry_line(const agents::ActivityEntry& entry);

// The entry card's header line: the agent's name, "helper: {helper}" when
// a helper took the step, the context (its where line) when not empty,
// "{HH:MM:SS} ({age} ago)" in local time, and "still running" or
// "took {duration}" when either is known.
std::string entry_header_text(const agents::ActivityEntry& entry, std::string_view context,
                              std::chrono::system_clock::time_point now);

// The colour of an entry's status dot and whether it wears a halo: a failed
// run is `danger` with a halo, a step still running its agent's colour
// dimmed, any other its agent's colour (neon for a coding agent here, cyan
// for brammock, amber on a machine, magenta on another computer).
struct StatusLook {
  Color colour;
  bool halo = false;
};
StatusLook agent_status_color(const agents::ActivityEntry& entry, const Theme& theme);

// The 0-based deck position of the tile that shows a local coding agent's
// session, when it shows in one.
std::optional<std::uint64_t> entry_tile(const agents::ActivityEntry& entry, const AgentTabIndex& index);

// A stream row's hover card below its title: the agent's name, the helper
// on a line of its own ("\na helper: {helper}"), where the agent runs or,
// for a local one open in a tile, "in tile ⌘{n}", and "{age} ago"; joined
// with " · ".
std::string row_hover_line(const agents::ActivityEntry& entry, std::optional<std::uint64_t> tile,
                           std::chrono::system_clock::time_point now);

// The hint at the card's foot: a click on the agent's name filters the
// stream to that agent, a click elsewhere opens the entry.
std::string_view row_hover_hint(bool click_filters);

// The whole entry as a markdown page, for "open as a tab": its title, who
// took it and when, its facts, its text and its parts, each text fenced so
// that nothing in it reads as markdown.
std::string entry_page_text(const agents::ActivityEntry& entry);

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
