// The deck drawn once per frame: the layout kept in step with the tab list,
// every tile with its frame, header and body (a shell's terminal), focus by
// click, the header's small buttons, the tray and the pointer gestures, and
// at the end of the frame what the user asked for.
#pragma once

#include "app/app.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::app {

// The mark of a tab whose terminal rang: a note, since the toolkit cannot
// draw a bell picture (nothing above U+FFFF) and the fonts have no bell sign.
inline constexpr std::string_view bell_mark = "♪ ";

// bell_mark for a bell less than 0.45 s ago (one in the future counts as
// now), else "★ " for a tab quiet for `idle_after_min` minutes, else nothing.
std::string tile_marker(const Tab& tab, Instant now, std::uint64_t idle_after_min);

// The header: "// {n} {marker}{title}", or while zoomed the title with the
// chord that goes back, spelled for this platform.
std::string tile_header(std::size_t number, const std::string& marker, const std::string& title, bool zoomed);

// The close button's tooltip for a tab.
std::string close_button_tooltip(const Tab& tab, std::uint64_t reopen_window_min);

// Draws the deck into `area` (points) and applies the user's requests.
// Keys go to the focused tile only when `keys_to_tile`.
void deck_ui(App& app, Frame& frame, const deck::Rect& area, bool keys_to_tile);

// The central panel the deck fills: the window's work area between
// `top_reserved` and `bottom_reserved` points taken by the strips, with the
// panel's margins, filled with the deepest colour.
void deck_panel(App& app, Frame& frame, float top_reserved, float bottom_reserved, bool keys_to_tile,
                float right_reserved = 0.0f, float left_reserved = 0.0f);

}  // namespace tolvane::app
