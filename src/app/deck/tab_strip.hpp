// The tab strip along the top of the window while there are few tabs: one
// pill per tab (bell and quiet marks, click to focus, double click to
// rename, "×" to close), "+" for a new shell and "↺" for the closed tabs
// that still run. The strip only reports; the frame applies its outputs.
#pragma once

#include "app/app.hpp"
#include "app/deck/close_tabs.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

struct TabStripOutputs {
  std::optional<std::size_t> focus_at;
  std::optional<std::uint64_t> rename_id;
  bool commit_rename = false;
  bool cancel_rename = false;
  std::optional<std::size_t> close_at;
  bool new_tab_clicked = false;
  std::optional<std::uint64_t> reopen_id;
  // The companion's chip was clicked; true to start typing there.
  std::optional<bool> open_daemon;
};

// The pill's label: bell_mark or "★ " and the title, cut to 28 characters;
// `cut` tells whether it was cut.
struct PillLabel {
  std::string full;
  std::string shown;
  bool cut = false;
};
PillLabel pill_label(const Tab& tab, Instant now, std::uint64_t idle_after_min);

// Whether a tab's last output is strictly older than the idle limit.
bool tab_quiet(const Tab& tab, Instant now, std::uint64_t idle_after_min);
// Whether its bell rang less than 0.45 s ago.
bool tab_ringing(const Tab& tab, Instant now);

// "↺" button's hint for n closed tabs.
std::string closed_button_hint(std::size_t n);

// Draws the strip in the current window's row; fills the outputs.
void tab_strip_ui(App& app, Frame& frame, const std::vector<ClosedTabRow>& closed, TabStripOutputs& out);

// Applies the outputs in their fixed order.
void apply_tab_strip_outputs(App& app, const TabStripOutputs& out);

// Writes the [app] settings after a sidebar setting changed; a failure is
// logged with the reason ("fold", "width") and the values stay in memory.
void save_tabs_sidebar(const App& app, std::string_view reason);

// What the top bar shows of the running companion: its name, whether the
// user is on its tile (`looking`) and whether it has something for the
// user (`wants_attention`).
struct CompanionGlance {
  std::string name;
  bool looking = false;
  bool wants_attention = false;
};
// Read from the companion's status under its lock; none while it is off.
std::optional<CompanionGlance> companion_glance(const App& app);

// The top bar's status group, from its right end leftwards: the command
// bar's state, then from a row 560 points wide the palette's chord, from
// 760 the switcher's, then the companion's chip while it runs ("·" between
// them).
enum class StatusTone { Live, Muted, Ghost, Neon, Amber };
struct StatusPart {
  std::string text;
  StatusTone tone = StatusTone::Muted;
  bool chip = false;  // the companion's chip, which leads to its tile

  friend bool operator==(const StatusPart&, const StatusPart&) = default;
};
std::vector<StatusPart> top_bar_status(bool bar_shown, bool bar_live, float row_width,
                                       const std::optional<CompanionGlance>& companion = std::nullopt);

// The chip's background: filled and outlined while the user is on the
// companion's tile, else lit under the pointer, else faintly while the
// companion has something for the user.
enum class ChipFill { None, Looking, Hovered, Attention };
ChipFill daemon_chip_fill(const CompanionGlance& companion, bool hovered);
// The chip's hover text, with this platform's chord names.
std::string daemon_chip_hint(const CompanionGlance& companion);

// The strip as a panel along the top of the window while there are fewer
// tabs than the sidebar threshold; returns the height it took.
float tab_strip_panel(App& app, Frame& frame, float right_reserved = 0.0f);

}  // namespace tolvane::app
