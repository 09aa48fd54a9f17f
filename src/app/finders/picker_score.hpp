// The pickers' matching: the query as typed made comparable (trimmed,
// ASCII lower-cased), the palette's and the switcher's scorers and their
// orders, and the wrapping selection every list pop-up shares.
#pragma once

#include "app/commands/palette_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

// One matching entry: its position in the list it was given and its score.
struct RowMatch {
  std::size_t index = 0;
  std::int32_t score = 0;

  friend bool operator==(const RowMatch&, const RowMatch&) = default;
};

// The query as the scorers take it: white space trimmed at both ends and
// ASCII letters lower-cased (other characters as typed).
std::string picker_query(std::string_view typed);

// What "none" is in the palette's run slot.
inline constexpr std::uint8_t no_palette_action = 255;

// The command a palette row runs (rows are not command numbers);
// no_palette_action past the table.
std::uint8_t palette_action_at(std::size_t row);

// Every palette row against the query: the larger of the label's score
// and half the help text's (the help counts only where it matches), +50
// when the label contains the query and +30 when it starts with it. Rows
// where neither text matches are left out; an empty query gives every row
// with 0. In table order.
std::vector<RowMatch> palette_row_score(std::span<const PaletteEntry> table, std::string_view query);

// The palette's list: the matches by score, highest first, then by row.
std::vector<RowMatch> palette_ranked(std::string_view query);

// One entry of the tab switcher: an open tab or a closed one still running.
struct SwitcherEntry {
  bool closed = false;
  std::uint64_t tab_id = 0;
  std::size_t position = 0;  // in the tab list (open tabs)
  std::string label;         // "★ 2: title" for an open tab, the title for a closed one
  std::optional<std::string> folder;
  std::uint64_t minutes_left = 0;  // closed tabs
  bool local_machine = false;
};

// Every entry against the query: the larger of the label's and the
// folder's score, +50 when the label contains the query, +30 when it
// starts with it, +20 when the folder contains it. In list order.
std::vector<RowMatch> switcher_row_score(std::span<const SwitcherEntry> entries, std::string_view query);

// The switcher's list: open tabs before closed ones, higher score first,
// the active tab after the others among equal scores, then list order.
std::vector<RowMatch> switcher_ranked(std::span<const SwitcherEntry> entries, std::string_view query,
                                      std::optional<std::size_t> active_position);

// A selection kept inside a list of `count` and moved by this frame's keys:
// down (Down or Ctrl+N) first, then up (Up or Ctrl+P), each wrapping round;
// 0 for an empty list.
std::size_t moved_selection(std::size_t selected, std::size_t count, bool down, bool up);

}  // namespace tolvane::app
