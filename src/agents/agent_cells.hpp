// What the agents panel's session cells say and offer, worked out without
// drawing: where a session lives in the application, its status text and
// tone, the panel order, ages and counts in compact form, the cell's lines
// and hover hint, and the actions a click or its menu asks for. The window
// draws these and spells the "⌘" chords for this platform.
#pragma once

#include "agents/session_scan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/time_text.hpp"

namespace tolvane::agents {

// An idle session counts as waiting on the user for at most this long
// (inclusive, to the nanosecond); after that it is parked.
inline constexpr std::chrono::seconds waiting_window{10'800};

// Where one session lives in the application.
struct AgentPlace {
  enum class Kind : std::uint8_t {
    Here,           // in this window, not in the deck's grid
    DeckTile,       // a tile of the deck, at `position`
    OtherWindow,    // in another window, or no tab of ours runs it
    OtherComputer,  // on another of the user's computers
  };
  Kind kind = Kind::OtherWindow;
  std::uint64_t position = 0;
  bool closed = false;  // its tab was closed and can still be brought back
  std::uint64_t minutes_left = 0;
  std::uint64_t tab_id = 0;
  bool minimized = false;
  bool focused = false;
  std::string computer;
  std::string instance_id;
  bool quiet = false;  // the other computer has not been heard from in time

  // A tile of this window: the cell can go to it or bring it back.
  bool has_tile() const { return kind == Kind::Here || kind == Kind::DeckTile; }
};

// The theme accent a status label is drawn in.
enum class StatusTone : std::uint8_t { Neon, Amber, Magenta, Cyan, Green, Danger, Muted, Ghost };

struct StatusLabel {
  std::string text;
  StatusTone tone = StatusTone::Muted;
  bool active = false;  // live: the status dot gets its halo
  friend bool operator==(const StatusLabel&, const StatusLabel&) = default;
};

// Idle, and either no status time or one at most `waiting_window` ago.
bool agent_waiting(const SessionRow& row, UtcTime now);

// "59s", "1m", "23h", "1d": whole units of the age, truncated; empty for
// no time, "0s" for a time in the future.
std::string short_age(const std::optional<UtcTime>& time, UtcTime now);

// The rows in panel order: waiting first, then busy, then the rest (and
// the parked), each group in list order.
std::vector<const SessionRow*> sorted_agent_refs(const std::vector<SessionRow>& rows, UtcTime now);

// The number of waiting rows.
std::size_t count_working_agents(const std::vector<SessionRow>& rows, UtcTime now);

// "working 3m", "asking you 1m", "waiting 5s", "parked 4h" or the agent's
// own status and age; a quiet computer's sessions lose colour and halo.
StatusLabel agent_status_label(const SessionRow& row, const AgentPlace& place, UtcTime now);

// An agent-platform run as its status line reads it: queued (0), running
// (1), finished (2), failed (3), canceled (4) or unknown (5).
struct RunRecord {
  std::uint8_t status = 5;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> ended_at;
};

// "queued", "running 3m", "finished 1h", "failed 2m", "canceled 5s", "—":
// the age since the start while running, since the end once ended.
StatusLabel run_status_label(const RunRecord& run, UtcTime now);

// Below 10,000 the number; then "12.3k" up to 1000.0k; then "1.5M".
std::string compact_count(std::uint64_t n);

// One to three characters naming a session in a narrow cell: "cl" for
// "claude", "fl" for "fix login flow", "a12" for "agent-12", "?" for none.
std::string short_tag(std::string_view name);

// The last name of a working folder: trailing "/" dropped, then what
// follows the last "/" (the whole text when nothing does).
std::string folder_last_name(std::string_view cwd);

// "closed · under a minute left to bring it back" below 2 minutes, else
// "closed · {} min left to bring it back".
std::string closed_tab_text(std::uint64_t minutes_left);

// The cell's lowest line: active helpers and where the session lives,
// joined with " · "; empty when there is nothing to say. `amber` is set
// for a closed tab.
struct CellMetaLine {
  std::string text;
  bool amber = false;
};
CellMetaLine cell_meta_line(const SessionRow& row, const AgentPlace& place);

// The hover card's closing hint, by where the session lives.
std::string cell_hover_hint(const AgentPlace& place);

// What a cell or its menu asks the application to do.
struct GoToTile {
  std::uint64_t tab_id = 0;
  friend bool operator==(const GoToTile&, const GoToTile&) = default;
};
struct BringTabBack {
  std::uint64_t tab_id = 0;
  friend bool operator==(const BringTabBack&, const BringTabBack&) = default;
};
struct OpenShellIn {
  std::string folder;
  friend bool operator==(const OpenShellIn&, const OpenShellIn&) = default;
};
struct CopyText {
  std::string text;
  friend bool operator==(const CopyText&, const CopyText&) = default;
};
using CellAction = std::variant<GoToTile, BringTabBack, OpenShellIn, CopyText>;

// A click on a cell whose session has a tile in this window: bring the
// closed tab back, else go to the tile.
std::optional<CellAction> cell_click_action(const AgentPlace& place);

// The cell's menu, in order: the tile entry, the shell entry (not for
// another computer), the resume command and the session id. The resume
// command is offered only for a session id made of letters, digits, "-"
// and "_" (at most 128), so that pasting it runs nothing else.
std::vector<std::pair<std::string, CellAction>> agent_row_menu_entries(const SessionRow& row, const AgentPlace& place,
                                                                       bool has_tile);

}  // namespace tolvane::agents
