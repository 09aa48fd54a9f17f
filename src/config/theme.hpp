// The in-memory theme: the record every panel draws with, the
// seven built-in themes, lookup by name (the user's themes folder first),
// and the one process-wide current theme with its start-up installation and
// switching while the program runs.
#pragma once

#include "base/color.hpp"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// One theme; never changed after it is built. Every colour is opaque.
struct Theme {
  std::string name;         // as the text gives it (may differ from the looked-up name)
  std::string description;  // empty when the text has none

  Color bg_deep;   // deepest layer; text fields and code in the GUI look
  Color bg_panel;  // tab strip, sidebar; panel fill, resting widget fill
  Color bg_bar;    // application background, command bar
  Color bg_modal;  // raised panels; the GUI look's window fill

  Color fg_bright;  // ordinary text
  Color fg_muted;   // dimmed text, resting widgets' text
  Color fg_ghost;   // the faintest text

  Color neon;     // primary accent: active tab, focus, links, hover
  Color magenta;  // secondary accent
  Color cyan;     // information, active states
  Color purple;   // violet accent
  Color amber;    // warnings
  Color danger;   // alerts and errors

  Color border_idle;    // ordinary borders, outlines
  Color border_active;  // border of the focused, hovered or opened element

  Color term_fg;       // default terminal text
  Color term_bg;       // default terminal background
  Color cursor;        // terminal text cursor
  Color selection_bg;  // selected text, terminals and GUI look

  // ANSI colours 0..15: black, red, green, yellow, blue, magenta, cyan,
  // white, then the bright ones in the same order.
  std::array<Color, 16> palette;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// A reader's own reference to a theme: stays valid and unchanged while held,
// even after the current theme has moved on.
using ThemeHandle = std::shared_ptr<const Theme>;

// One entry of BUILTIN_THEMES: a name and a complete theme file text.
struct BuiltinTheme {
  std::string_view name;
  std::string_view text;
};

// The default theme's name, used when nothing chooses one and on failure.
inline constexpr std::string_view default_theme_name = "dravik";

// The seven built-in themes in their fixed order ("dravik" first).
std::span<const BuiltinTheme> builtin_themes();

// The built-in text of that name (byte-for-byte match), or an empty view.
std::string_view builtin_theme_text(std::string_view name);

// Builds a theme from a whole theme file text: `read_theme_file`, then the
// 35 colours in the fixed order; the first failure's text is returned as it
// is. Pure; any thread.
[[nodiscard]] std::expected<Theme, std::string> theme_from_toml(std::string_view text);

// Finds a theme by name: "<config>/themes/<name>.toml" first (a file that
// exists but cannot be read fails with "read {}: {}"), then the built-in
// themes; else "theme '{}' not found — available: {}". Reads the file system
// each call; does not touch the current theme; logs nothing.
[[nodiscard]] std::expected<Theme, std::string> load_theme(std::string_view name);

// The seven built-in names in order, then the user's "<stem>.toml" stems
// from the themes folder (not built-in, deduplicated, sorted by bytes).
std::vector<std::string> available_theme_names();

// The current theme; fills an empty store with the built-in default first.
// Never fails. Cheap: one shared lock and one reference-count increment.
ThemeHandle current_theme();

// Called after a switch with the new theme current, outside the store's
// lock, to rebuild the GUI look (the window half passes a closure around
// `apply_theme_visuals(context)`). May be empty.
using ThemeVisualsHook = std::function<void()>;

// Makes the named theme current, then runs `apply_visuals` and logs
// "theme :: switched to {}" (the theme's own name). On failure returns the
// error text (not logged here) and changes nothing.
[[nodiscard]] std::expected<void, std::string> switch_theme(std::string_view name,
                                                            const ThemeVisualsHook& apply_visuals);

// The start-up installation: does nothing when a theme is already current;
// otherwise loads `name`, falls back to the built-in default with the warn
// line "theme load failed ({}); falling back to dravik", logs
// "theme :: {} — {}" and installs it (unless something filled the store
// meanwhile).
void init_theme(std::string_view name);

// Tests only: empties the store, as at process start.
void reset_current_theme_for_tests();

}  // namespace tolvane
