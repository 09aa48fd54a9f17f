// The theme file format: a TOML text naming a theme and its 35
// colour texts in six tables, read into `ThemeFile` with fixed error
// texts, and the rule that turns one colour text into an opaque colour.
#pragma once

#include "base/color.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tolvane {

// Every leaf is the colour text exactly as written (untrimmed, unchecked).
struct SurfacesFile {
  std::string bg_deep, bg_panel, bg_bar, bg_modal;
};
struct TextFile {
  std::string fg_bright, fg_muted, fg_ghost;
};
struct AccentsFile {
  std::string neon, magenta, cyan, purple, amber, danger;
};
struct BordersFile {
  std::string idle, active;
};
struct TerminalPaletteFile {
  std::string black, red, green, yellow, blue, magenta, cyan, white;
  std::string bright_black, bright_red, bright_green, bright_yellow;
  std::string bright_blue, bright_magenta, bright_cyan, bright_white;
};
struct TerminalFile {
  std::string fg, bg, cursor, selection_bg;
  TerminalPaletteFile palette;
};

struct ThemeFile {
  std::string name;
  std::string description;  // empty when the text has none
  SurfacesFile surfaces;
  TextFile text;
  AccentsFile accents;
  BordersFile borders;
  TerminalFile terminal;
};

// Reads a whole theme text. Fails with the TOML reader's message for a
// syntax error, or with "missing field `{}`", "invalid type: {}, expected {}"
// or "invalid length {}, expected {}", preceded by "TOML parse error at line
// {}, column {}" and the line with carets when the place is known. Unknown
// keys are skipped. Pure; any thread.
[[nodiscard]] std::expected<ThemeFile, std::string> read_theme_file(std::string_view text);

}  // namespace tolvane
