// The colours a shell tab draws its cells with: the 16 ANSI colours, then
// foreground, background, cursor and selection, copied from the theme when
// the tab opens.
#pragma once

#include "base/color.hpp"

#include <array>
#include <cstddef>

namespace tolvane {

// Palette indices past the 16 ANSI colours.
inline constexpr std::size_t kPaletteForeground = 16;
inline constexpr std::size_t kPaletteBackground = 17;
inline constexpr std::size_t kPaletteCursor = 18;
inline constexpr std::size_t kPaletteSelection = 19;
using TerminalPalette = std::array<Color, 20>;

}  // namespace tolvane
