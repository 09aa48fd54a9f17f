// The tabs sidebar: with many tabs the list of tabs stands down the left
// edge instead of the strip along the top, foldable to a narrow rail and
// dragged wider by its edge; rows with their tooltip, menu and rename
// field, and the tabs that were closed but still run. Everything the
// sidebar's controls ask for comes back as a list of actions, which the
// frame carries out after the panel.
#pragma once

#include "app/app.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/kit/side_panel.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

// One listed tab as its row shows it.
struct SidebarRow {
  std::optional<std::uint64_t> number;  // 0-based place on the deck
  std::string title;
  std::optional<std::string> folder;
  std::uint64_t id = 0;
  bool minimized = false;
  bool current = false;  // the active tab while the command bar has no keyboard
  bool active = false;
  bool bell = false;
  bool quiet = false;
};

struct SidebarAction {
  enum class Kind : std::uint8_t {
    Focus = 0,
    BeginRename = 1,
    CommitRename = 2,
    CancelRename = 3,
    Close = 4,
    Minimize = 5,
    AddTab = 6,
    OpenSwitcher = 7,
    Reopen = 8,
    SetFolded = 9,
  };
  Kind kind = Kind::Focus;
  bool flag = false;
  std::uint64_t id = 0;
};

// The sidebar's order: the deck's tiles in reading order, then the tray's
// tiles not already listed, then every other open tab in tab order.
std::vector<std::uint64_t> sidebar_order(const App& app);

// One row per id that names an open tab, in the ids' order. A bell that
// rang less than 450 ms ago (or lies ahead) marks its row and asks the
// frame for a repaint when the mark is due to end.
std::vector<SidebarRow> sidebar_rows_build(std::span<const std::uint64_t> ids, const App& app, Frame& frame);

// "▴" in the tray; "⌘n" (in this platform's words) for the first nine
// places, then the place as a number; "·" without one.
std::string tab_number_label(const SidebarRow& row);

// The tooltip's state line ("in the tray — click to bring it back", "⌘3
// goes here", "tile 12", "rang its bell", "quiet for a while", joined by
// " · "); none when the row has no state to tell.
std::optional<std::string> tab_row_state_line(const SidebarRow& row);

// The closed-tabs menu's entry: "↺ {title}  · {m} min left".
std::string closed_menu_label(std::string_view fitted_title, std::uint64_t minutes_left);

// The closed-tab tooltip's time text for the minutes left.
std::string closed_time_text(std::uint64_t minutes_left);

// "// 1 tab", "// 2 tabs".
std::string tab_count_label(std::size_t open_tabs);

// The rail's "↺n" button hint.
std::string closed_rail_hint(std::size_t n);

// Fills an open menu with the closed tabs (a header, then one entry per
// row, each with its tooltip); the id picked this frame, if any.
std::optional<std::uint64_t> closed_tabs_menu(const std::vector<ClosedTabRow>& rows);

// The fold outcome, then each action in order, with the [app] fold and
// width settings saved as they change.
void apply_sidebar_outputs(App& app, const FoldOutcome& fold, std::span<const SidebarAction> actions);

// The sidebar at the left of `free` while the open tabs are at least the
// threshold; answers the width it took (0 when the strip shows instead).
float tabs_sidebar_panel(App& app, Frame& frame, const Rect& free);

}  // namespace tolvane::app
