// Small widgets the larger panels share: the terminal tile's right-click
// menu, the hint button and its click form, the frameless toggle label, a
// text measurement and the companion's spend line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ImFont;

namespace tolvane::app {

// The terminal menu's choices; the view carries them out after the menu.
struct TerminalMenuRequests {
  bool copy = false;
  bool paste = false;
  bool select_all = false;
};

// The entries of the terminal's right-click menu, drawn inside an open
// pop-up: "Copy" (disabled without a selection), "Paste", a separator,
// "Select all". A click sets its request and closes the pop-up; at most one
// request is set per frame.
void terminal_context_menu(bool has_selection, TerminalMenuRequests& requests);

struct ButtonResponse {
  bool clicked = false;
  bool hovered = false;
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;  // its rectangle, in points
};

// A text button in the theme's colours; the hint shows on hover. Both texts
// go through `chord_label`; the text size and minimum size are multiplied
// by the interface zoom.
ButtonResponse hint_button(std::string_view label, std::string_view hint, float text_size,
                           std::optional<std::pair<float, float>> min_size, bool enabled = true);

// A hint button at text size 12 and at least 64 × 22 points; true when
// clicked with the primary button.
bool hint_button_clicked(std::string_view label, std::string_view hint);

// The label as a frameless text button, in the accent colour when on and
// the muted text colour when off; the hint (through `chord_label`) on hover.
bool toggle_label_button(bool on, std::string_view label, std::string_view hint);

// The width in points of a text laid out on one line in the font at the size.
float text_width(ImFont* font, float size, std::string_view text);

// The text as it fits the width on one line in the font at the size: whole,
// else its longest start followed by "…", else empty (also for a width of
// 0 or less).
std::string fit_ellipsis(ImFont* font, float size, std::string_view text, float width);

// The companion's budget as its spend line reads it.
struct BudgetReading {
  double spent_today = 0.0;         // dollars
  double daily_budget = 0.0;        // dollars; 0 or less: none
  std::uint32_t calls_last_hour = 0;
  std::uint32_t hourly_budget = 0;  // 0: none
};

// "3/20·hr · $0.42/$5.00": the calls against the hourly budget, then the
// spend against the daily one, each without its budget when there is none.
std::string spend_summary_label(const BudgetReading& reading);

}  // namespace tolvane::app
