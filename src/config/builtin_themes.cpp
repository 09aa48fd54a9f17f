// The seven themes built into the program, as theme file texts read by the
// same reader as a user's file. The dravik variants share the default's
// surfaces, text shades and semantic accents; each changes only its scheme
// accent and what was mixed from it, stored already mixed.
#include "config/theme.hpp"

#include <array>

namespace tolvane {
namespace {

// Hex values are repeated rather than linked: #4ddcdc stands in neon, cursor, palette magenta and
// bright_magenta, and feeds active and selection_bg, so a new accent means editing six lines.
// Mixing goes channel by channel as base + share * (accent - base), rounded. For active, red is 10
// + 0.45 * (77 - 10) = 40.15, so 28 in hex; green gives 107.25 (6b) and blue 108.9 (6d), hence
// #286b6d. The raw string opens right before name, so the text has no blank first line, and its #
// notes are TOML comments that travel with the text.
constexpr std::string_view dravik_text = R"toml(name = "dravik"
description = "dravik console — cyan phosphor. Retro-futuristic starship UI, JetBrains Mono, near-black ramp. Default scheme."

[surfaces]
bg_deep = "#060a0c"         # deepest layer, under the wallpaper
bg_panel = "#0d1416"        # tab strip, sidebar
bg_bar = "#0a0f12"          # application background, command bar
bg_modal = "#111b1e"        # switcher, hand-off panel

[text]
fg_bright = "#dfeaeb"       # ordinary text
fg_muted = "#a3adae"        # fg_bright at 72 % over #0a0f12
fg_ghost = "#52595c"        # fg_bright at 34 % over #0a0f12

[accents]
neon = "#4ddcdc"            # scheme accent
magenta = "#ee6ad4"         # secondary accent
cyan = "#22d3ee"            # information, active states
purple = "#b3a6ea"          # violet accent
amber = "#fbbf24"           # warnings
danger = "#f87171"          # alerts and errors

[borders]
idle = "#192c2e"            # ordinary border lines
active = "#286b6d"          # scheme accent at 45 % over #0a0f12

[terminal]
fg = "#dfeaeb"              # default cell text
bg = "#0a0f12"              # default cell background
cursor = "#4ddcdc"          # the scheme accent
selection_bg = "#132c2e"    # scheme accent at 14 % over #0a0f12

[terminal.palette]
black = "#0a0f12"
red = "#f87171"
green = "#34d399"
yellow = "#fbbf24"
blue = "#22d3ee"
magenta = "#4ddcdc"         # scheme accent
cyan = "#22d3ee"
white = "#dfeaeb"
bright_black = "#52595c"
bright_red = "#f87171"
bright_green = "#34d399"
bright_yellow = "#fbbf24"
bright_blue = "#22d3ee"
bright_magenta = "#4ddcdc"  # scheme accent
bright_cyan = "#22d3ee"
bright_white = "#dfeaeb"
)toml";

// The two accents trade places here: neon takes #ee6ad4 and the key magenta holds #4ddcdc, which
// is dravik's scheme accent. Had magenta kept dravik's value, the scheme and secondary accents
// would be the same colour. The mixes follow the new neon: selection_bg has red 10 + 0.14 * (238 -
// 10) = 41.92, green 15 + 0.14 * (106 - 15) = 27.74 and blue 18 + 0.14 * (212 - 18) = 45.16, which
// round to 42, 28 and 45, or #2a1c2d.
constexpr std::string_view dravik_magenta_text = R"toml(name = "dravik-magenta"
description = "dravik console — magenta phosphor. Same starship-console ramp as dravik, hot-pink accent scheme."

[surfaces]
bg_deep = "#060a0c"         # deepest layer, under the wallpaper
bg_panel = "#0d1416"        # tab strip, sidebar
bg_bar = "#0a0f12"          # application background, command bar
bg_modal = "#111b1e"        # switcher, hand-off panel

[text]
fg_bright = "#dfeaeb"       # ordinary text
fg_muted = "#a3adae"        # fg_bright at 72 % over #0a0f12
fg_ghost = "#52595c"        # fg_bright at 34 % over #0a0f12

[accents]
neon = "#ee6ad4"            # scheme accent
magenta = "#4ddcdc"         # secondary accent
cyan = "#22d3ee"            # information, active states
purple = "#b3a6ea"          # violet accent
amber = "#fbbf24"           # warnings
danger = "#f87171"          # alerts and errors

[borders]
idle = "#2b212f"            # ordinary border lines
active = "#713869"          # scheme accent at 45 % over #0a0f12

[terminal]
fg = "#dfeaeb"              # default cell text
bg = "#0a0f12"              # default cell background
cursor = "#ee6ad4"          # the scheme accent
selection_bg = "#2a1c2d"    # scheme accent at 14 % over #0a0f12

[terminal.palette]
black = "#0a0f12"
red = "#f87171"
green = "#34d399"
yellow = "#fbbf24"
blue = "#22d3ee"
magenta = "#ee6ad4"         # scheme accent
cyan = "#22d3ee"
white = "#dfeaeb"
bright_black = "#52595c"
bright_red = "#f87171"
bright_green = "#34d399"
bright_yellow = "#fbbf24"
bright_blue = "#22d3ee"
bright_magenta = "#ee6ad4"  # scheme accent
bright_cyan = "#22d3ee"
bright_white = "#dfeaeb"
)toml";

// The scheme accent #ffb84d and the warning colour #fbbf24 are close in hue but separate keys, so
// retuning one must not drag the other along; palette yellow follows the warning colour, palette
// magenta the scheme accent. For active, 45 % of the way from #0a0f12 gives 120.25, 91.05 and
// 44.55, rounded to 120, 91 and 45, which is #785b2d.
constexpr std::string_view dravik_amber_text = R"toml(name = "dravik-amber"
description = "dravik console — amber phosphor. Classic retro sci-fi orange-amber console scheme."

[surfaces]
bg_deep = "#060a0c"         # deepest layer, under the wallpaper
bg_panel = "#0d1416"        # tab strip, sidebar
bg_bar = "#0a0f12"          # application background, command bar
bg_modal = "#111b1e"        # switcher, hand-off panel

[text]
fg_bright = "#dfeaeb"       # ordinary text
fg_muted = "#a3adae"        # fg_bright at 72 % over #0a0f12
fg_ghost = "#52595c"        # fg_bright at 34 % over #0a0f12

[accents]
neon = "#ffb84d"            # scheme accent
magenta = "#ee6ad4"         # secondary accent
cyan = "#22d3ee"            # information, active states
purple = "#b3a6ea"          # violet accent
amber = "#fbbf24"           # warnings
danger = "#f87171"          # alerts and errors

[borders]
idle = "#2c2920"            # ordinary border lines
active = "#785b2d"          # scheme accent at 45 % over #0a0f12

[terminal]
fg = "#dfeaeb"              # default cell text
bg = "#0a0f12"              # default cell background
cursor = "#ffb84d"          # the scheme accent
selection_bg = "#2c271a"    # scheme accent at 14 % over #0a0f12

[terminal.palette]
black = "#0a0f12"
red = "#f87171"
green = "#34d399"
yellow = "#fbbf24"
blue = "#22d3ee"
magenta = "#ffb84d"         # scheme accent
cyan = "#22d3ee"
white = "#dfeaeb"
bright_black = "#52595c"
bright_red = "#f87171"
bright_green = "#34d399"
bright_yellow = "#fbbf24"
bright_blue = "#22d3ee"
bright_magenta = "#ffb84d"  # scheme accent
bright_cyan = "#22d3ee"
bright_white = "#dfeaeb"
)toml";

// Only the accent is green: ordinary text and terminal fg stay at #dfeaeb, and palette green stays
// at the shared #34d399. Programs that print in ANSI green therefore do not get the scheme accent;
// those that print in magenta do. At 14 %, selection_bg works out as 19.38, 47.9 and 37.6, rounded
// to #133026.
constexpr std::string_view dravik_phosphor_text = R"toml(name = "dravik-phosphor"
description = "dravik console — green phosphor. Old-terminal green-on-black scheme."

[surfaces]
bg_deep = "#060a0c"         # deepest layer, under the wallpaper
bg_panel = "#0d1416"        # tab strip, sidebar
bg_bar = "#0a0f12"          # application background, command bar
bg_modal = "#111b1e"        # switcher, hand-off panel

[text]
fg_bright = "#dfeaeb"       # ordinary text
fg_muted = "#a3adae"        # fg_bright at 72 % over #0a0f12
fg_ghost = "#52595c"        # fg_bright at 34 % over #0a0f12

[accents]
neon = "#4dfa9e"            # scheme accent
magenta = "#ee6ad4"         # secondary accent
cyan = "#22d3ee"            # information, active states
purple = "#b3a6ea"          # violet accent
amber = "#fbbf24"           # warnings
danger = "#f87171"          # alerts and errors

[borders]
idle = "#193029"            # ordinary border lines
active = "#287951"          # scheme accent at 45 % over #0a0f12

[terminal]
fg = "#dfeaeb"              # default cell text
bg = "#0a0f12"              # default cell background
cursor = "#4dfa9e"          # the scheme accent
selection_bg = "#133026"    # scheme accent at 14 % over #0a0f12

[terminal.palette]
black = "#0a0f12"
red = "#f87171"
green = "#34d399"
yellow = "#fbbf24"
blue = "#22d3ee"
magenta = "#4dfa9e"         # scheme accent
cyan = "#22d3ee"
white = "#dfeaeb"
bright_black = "#52595c"
bright_red = "#f87171"
bright_green = "#34d399"
bright_yellow = "#fbbf24"
bright_blue = "#22d3ee"
bright_magenta = "#4dfa9e"  # scheme accent
bright_cyan = "#22d3ee"
bright_white = "#dfeaeb"
)toml";

// A paler accent lifts its mixes as well: active comes to 81.1, 105.45 and 124.65, so #51697d, and
// selection_bg to 32.12, 43.14 and 51.18, so #202b33. The idle border differs between the dravik
// variants too, but has no ratio noted beside it, so it has to be chosen by eye when an accent
// changes.
constexpr std::string_view dravik_ice_text = R"toml(name = "dravik-ice"
description = "dravik console — ice phosphor. Pale glacial blue, lower chroma, colder and quieter than cyan."

[surfaces]
bg_deep = "#060a0c"         # deepest layer, under the wallpaper
bg_panel = "#0d1416"        # tab strip, sidebar
bg_bar = "#0a0f12"          # application background, command bar
bg_modal = "#111b1e"        # switcher, hand-off panel

[text]
fg_bright = "#dfeaeb"       # ordinary text
fg_muted = "#a3adae"        # fg_bright at 72 % over #0a0f12
fg_ghost = "#52595c"        # fg_bright at 34 % over #0a0f12

[accents]
neon = "#a8d8ff"            # scheme accent
magenta = "#ee6ad4"         # secondary accent
cyan = "#22d3ee"            # information, active states
purple = "#b3a6ea"          # violet accent
amber = "#fbbf24"           # warnings
danger = "#f87171"          # alerts and errors

[borders]
idle = "#232d33"            # ordinary border lines
active = "#51697d"          # scheme accent at 45 % over #0a0f12

[terminal]
fg = "#dfeaeb"              # default cell text
bg = "#0a0f12"              # default cell background
cursor = "#a8d8ff"          # the scheme accent
selection_bg = "#202b33"    # scheme accent at 14 % over #0a0f12

[terminal.palette]
black = "#0a0f12"
red = "#f87171"
green = "#34d399"
yellow = "#fbbf24"
blue = "#22d3ee"
magenta = "#a8d8ff"         # scheme accent
cyan = "#22d3ee"
white = "#dfeaeb"
bright_black = "#52595c"
bright_red = "#f87171"
bright_green = "#34d399"
bright_yellow = "#fbbf24"
bright_blue = "#22d3ee"
bright_magenta = "#a8d8ff"  # scheme accent
bright_cyan = "#22d3ee"
bright_white = "#dfeaeb"
)toml";

// This theme shares nothing with the dravik ramp, and its muted text, active border and selection
// are plain colours with no mixing ratio to recompute. Terminal bg repeats bg_deep, where the
// dravik themes repeat bg_bar. Terminal fg and palette green both repeat neon, so uncoloured
// output and ANSI green look the same; the cursor repeats the magenta accent and stands out from
// that text. Unlike in dravik, the bright palette has its own values, for example red #ff2e6c
// against bright_red #ff5277.
constexpr std::string_view neonwire_text = R"toml(name = "neonwire"
description = "Cyberpunk / Matrix / Shadowrun. Matrix-green text, hot magenta cursor, near-black surfaces."

[surfaces]
bg_deep = "#05080a"         # deepest layer, under the wallpaper
bg_panel = "#090d12"        # tab strip, sidebar
bg_bar = "#070a0e"          # application background, command bar
bg_modal = "#0b1018"        # switcher, hand-off panel

[text]
fg_bright = "#c8d6e3"       # ordinary text
fg_muted = "#4a5868"
fg_ghost = "#2a3441"

[accents]
neon = "#00ff9c"            # scheme accent
magenta = "#ff2e88"         # secondary accent
cyan = "#00e5ff"            # information, active states
purple = "#b46cff"          # violet accent
amber = "#ffc84f"           # warnings
danger = "#ff3b6b"          # alerts and errors

[borders]
idle = "#18222e"            # ordinary border lines
active = "#1f6b4f"

[terminal]
fg = "#00ff9c"              # default cell text
bg = "#05080a"              # default cell background
cursor = "#ff2e88"          # the scheme accent
selection_bg = "#1a3340"

[terminal.palette]
black = "#05080a"
red = "#ff2e6c"
green = "#00ff9c"
yellow = "#f7ff00"
blue = "#00b3ff"
magenta = "#ff00ff"
cyan = "#00ffff"
white = "#c8d6e3"
bright_black = "#2a3441"
bright_red = "#ff5277"
bright_green = "#5dffba"
bright_yellow = "#ffea4f"
bright_blue = "#4dc8ff"
bright_magenta = "#ff5cff"
bright_cyan = "#5cffff"
bright_white = "#ffffff"
)toml";

// The surfaces are not ordered by darkness as in dravik: bg_bar #11111b is darker than bg_deep
// #1e1e2e, and the terminal background repeats bg_deep. The active border takes the purple accent,
// not neon. Palette black #45475a equals selection_bg, so text in ANSI black vanishes inside a
// selection drawn in that colour. The six hues from red to cyan have identical bright forms, so
// bright and normal differ only for black and white, and bright_white is the dimmer of the two
// whites.
constexpr std::string_view midnight_text = R"toml(name = "midnight"
description = "Catppuccin Mocha–inspired. Navy-tinged dark, mauve headlines, peach inline emphasis, soft sage strings."

[surfaces]
bg_deep = "#1e1e2e"         # deepest layer, under the wallpaper
bg_panel = "#181825"        # tab strip, sidebar
bg_bar = "#11111b"          # application background, command bar
bg_modal = "#313244"        # switcher, hand-off panel

[text]
fg_bright = "#cdd6f4"       # ordinary text
fg_muted = "#7f849c"
fg_ghost = "#585b70"

[accents]
neon = "#a6e3a1"            # scheme accent
magenta = "#f5c2e7"         # secondary accent
cyan = "#89dceb"            # information, active states
purple = "#cba6f7"          # violet accent
amber = "#fab387"           # warnings
danger = "#f38ba8"          # alerts and errors

[borders]
idle = "#313244"            # ordinary border lines
active = "#cba6f7"

[terminal]
fg = "#cdd6f4"              # default cell text
bg = "#1e1e2e"              # default cell background
cursor = "#f5e0dc"          # the scheme accent
selection_bg = "#45475a"

[terminal.palette]
black = "#45475a"
red = "#f38ba8"
green = "#a6e3a1"
yellow = "#f9e2af"
blue = "#89b4fa"
magenta = "#f5c2e7"
cyan = "#94e2d5"
white = "#bac2de"
bright_black = "#585b70"
bright_red = "#f38ba8"
bright_green = "#a6e3a1"
bright_yellow = "#f9e2af"
bright_blue = "#89b4fa"
bright_magenta = "#f5c2e7"
bright_cyan = "#94e2d5"
bright_white = "#a6adc8"
)toml";

// Each name here repeats the name line inside its text, and nothing in this table compares the
// two, so a rename must touch both. The size is written out: an eighth entry without raising it
// fails to compile, while raising it without adding an entry leaves a blank one at the end. The
// row order is the order callers of builtin_themes() see.
constexpr std::array<BuiltinTheme, 7> builtin_table{{
    {"dravik", dravik_text},
    {"dravik-magenta", dravik_magenta_text},
    {"dravik-amber", dravik_amber_text},
    {"dravik-phosphor", dravik_phosphor_text},
    {"dravik-ice", dravik_ice_text},
    {"neonwire", neonwire_text},
    {"midnight", midnight_text},
}};

}  // namespace

// The span refers to the table itself, which has static storage, so it stays valid for the whole
// run and callers may keep it.
std::span<const BuiltinTheme> builtin_themes() { return builtin_table; }

// Finds a theme by exact, case-sensitive name: "dravik" matches only the first row, not
// "dravik-ice", and "Dravik" matches none. The result views the built-in literal, so nothing is
// copied or needs freeing.
std::string_view builtin_theme_text(std::string_view name) {
  // A linear scan is enough for seven rows; the names are distinct, so row order cannot change the
  // answer.
  for (const BuiltinTheme& entry : builtin_table)
    if (entry.name == name) return entry.text;
  // An unknown name gives an empty view rather than an error. No built-in text is empty, so
  // callers can test empty() to tell the cases apart.
  return {};
}

}  // namespace tolvane
