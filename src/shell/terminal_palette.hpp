// The colours a shell tab draws its cells with: the 16 ANSI colours, then
// foreground, background, cursor and selection, copied from the theme when
// the tab opens.
#pragma once

#include "base/color.hpp"

#include <vt/cell.hpp>

#include <array>
#include <cstddef>

namespace tolvane {

// Palette indices past the 16 ANSI colours.
inline constexpr std::size_t kPaletteForeground = 16;
inline constexpr std::size_t kPaletteBackground = 17;
inline constexpr std::size_t kPaletteCursor = 18;
inline constexpr std::size_t kPaletteSelection = 19;
using TerminalPalette = std::array<Color, 20>;

// The palette colour a cell's named colour draws in: the 16 ANSI colours as
// they are, every foreground (plain, bright or dim) as the foreground, and
// the dim ANSI colours as their plain ones; none has a colour of its own.
Color terminal_named_color(const TerminalPalette& palette, vt::NamedColor name);

}  // namespace tolvane
