// The saved session format of session.json: its record tree, the strict
// reader, the indented writer and the sanitized saved window geometry (the
// file on disk is state/session_file.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane {

// What a saved tab is. Written as a bare string ("shell", "daemon",
// "local_machine", "vesk", "viewer", "agent"); any other string reads as
// Retired. The shell skips retired tabs, so the saver never hands one in;
// the writer would write "retired", which reads back the same.
enum class TabSnapshotKind { Shell, Daemon, LocalMachine, Vesk, Viewer, Agent, Retired };

// A coding-agent session found running in a shell tab.
struct ResumeSnapshot {
  std::string agent;       // required; the saver writes "claude"
  std::string session_id;  // required
  std::optional<std::string> name;

  friend bool operator==(const ResumeSnapshot&, const ResumeSnapshot&) = default;
};

// One saved tab; fields in declaration (and writing) order.
struct TabSnapshot {
  TabSnapshotKind kind = TabSnapshotKind::Shell;
  std::optional<std::string> cwd;           // always written, null when none
  std::optional<std::string> user_title;    // always written, null when none
  std::optional<std::string> last_command;  // always written, null when none
  std::optional<std::string> machine_name;  // local_machine
  std::optional<std::string> vesk_folder;   // vesk
  std::optional<std::string> vesk_module;   // vesk, when it has one
  std::optional<std::string> vesk_slug;     // vesk
  std::optional<std::string> vesk_room;     // vesk
  std::optional<std::string> key;           // stable key; names the scrollback spill
  std::optional<ResumeSnapshot> resume;     // shell
  std::optional<std::string> viewer_path;   // viewer
  std::optional<std::string> agent_id;      // agent: hyphenated UUID text
  std::optional<std::string> agent_name;    // agent
  std::optional<std::string> agent_tag;     // agent
  std::optional<std::string> agent_session; // agent, when one is chosen

  friend bool operator==(const TabSnapshot&, const TabSnapshot&) = default;
};

// The window geometry as saved, in the GUI toolkit's points.
struct WindowSnapshot {
  std::array<float, 2> size{};                // inner width and height; required
  std::optional<std::array<float, 2>> pos;    // outer top-left corner
  bool maximized = false;                     // written only when true
  bool fullscreen = false;                    // written only when true
  std::optional<float> pixels_per_point;      // GUI scale at saving

  friend bool operator==(const WindowSnapshot&, const WindowSnapshot&) = default;
};

enum class ColumnSide { Left, Right };  // "left" / "right"; anything else refuses the file

// Every `tab` below is an index into SessionState::tabs.
struct DeckCellSnapshot {
  std::uint64_t tab = 0;
  float weight = 1.0f;  // share of the row's width

  friend bool operator==(const DeckCellSnapshot&, const DeckCellSnapshot&) = default;
};

struct DeckRowSnapshot {
  float weight = 1.0f;  // share of the height
  std::vector<DeckCellSnapshot> cells;

  friend bool operator==(const DeckRowSnapshot&, const DeckRowSnapshot&) = default;
};

struct DeckColumnSnapshot {
  std::uint64_t tab = 0;
  ColumnSide side = ColumnSide::Left;
  float weight = 1.0f;

  friend bool operator==(const DeckColumnSnapshot&, const DeckColumnSnapshot&) = default;
};

// Where a tile folded into the tray goes back to; in the file an object
// tagged by "kind" ("cell" or "column") with the variant's fields beside it.
struct OriginCell {
  std::uint64_t row = 0;
  std::uint64_t index = 0;
  float weight = 1.0f;
  float row_weight = 1.0f;
  bool alone = false;  // no other saved tile shared its row

  friend bool operator==(const OriginCell&, const OriginCell&) = default;
};

struct OriginColumn {
  ColumnSide side = ColumnSide::Left;
  std::uint64_t index = 0;
  float weight = 1.0f;

  friend bool operator==(const OriginColumn&, const OriginColumn&) = default;
};

struct Origin {
  using Cell = OriginCell;
  using Column = OriginColumn;

  std::variant<Cell, Column> place;

  friend bool operator==(const Origin&, const Origin&) = default;
};

struct MinimizedSnapshot {
  std::uint64_t tab = 0;
  Origin origin;

  friend bool operator==(const MinimizedSnapshot&, const MinimizedSnapshot&) = default;
};

struct DeckSnapshot {
  std::vector<DeckRowSnapshot> rows;           // always written
  std::vector<DeckColumnSnapshot> columns;     // written when not empty
  std::vector<MinimizedSnapshot> minimized;    // written when not empty
  std::optional<float> body_weight;

  friend bool operator==(const DeckSnapshot&, const DeckSnapshot&) = default;
};

// The whole file.
struct SessionState {
  std::uint32_t version = 1;                 // always written as 1
  std::vector<TabSnapshot> tabs;
  std::optional<DeckSnapshot> deck;          // always written, null when none
  std::optional<std::uint64_t> active;       // index into tabs of the focused tab
  std::optional<WindowSnapshot> window;
  std::optional<std::string> saved_at;       // RFC 3339 local time with offset

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// The sanitized saved window geometry.
struct WindowGeometry {
  std::optional<std::array<float, 2>> pos;
  std::optional<float> pixels_per_point;
  std::array<float, 2> size{};  // width 400..16384, height 240..16384
  bool maximized = false;
  bool fullscreen = false;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Reads a whole session.json text. Strict: duplicate keys, wrong types,
// missing required keys, unknown `Origin` or `ColumnSide` values and text
// after the document refuse the whole file; unknown keys and tab kinds do
// not. The error names the key or value and the line and column.
[[nodiscard]] std::expected<SessionState, std::string> read_session_state(std::string_view text);

// Appends the indented JSON text of `state` (two spaces a level, no
// trailing line break) to `out`. Floats are shortest 32-bit forms, whole
// ones with ".0"; a non-finite float is written null (run
// `sanitized_for_saving` first so the file reads back); invalid UTF-8 in a
// string is written as U+FFFD.
void write_session_state(const SessionState& state, std::string& out);

// The state made safe to write: strings valid UTF-8 (U+FFFD for bad
// bytes), the window sanitized (dropped when it has no valid size),
// non-finite required weights replaced by 1.0 and non-finite optional ones
// dropped. A state written after this always reads back equal.
SessionState sanitized_for_saving(SessionState state);

// The window sanitizing rule: none for a size below 1 or not finite; size
// clamped; a position kept only when finite and below 1e6 in magnitude;
// pixels_per_point kept only when finite and within 0.25..16.
std::optional<WindowGeometry> sanitize_window(const WindowSnapshot& window);

// The record the saver writes for a geometry (already sanitized).
WindowSnapshot window_snapshot(const WindowGeometry& geometry);

}  // namespace tolvane
