// Named terminal colours looked up in a tab's palette.
#include "shell/terminal_palette.hpp"

namespace tolvane {

// Turns a name into a palette slot by the enum's numeric order, so reordering vt::NamedColor would
// change the colours drawn.
Color terminal_named_color(const TerminalPalette& palette, vt::NamedColor name) {
  using N = vt::NamedColor;
  const auto n = static_cast<std::uint8_t>(name);
  if (n <= static_cast<std::uint8_t>(N::BrightWhite)) return palette[n];
  // DimBlack lands on slot 0, and later dim names on slots counted from it.
  if (n >= static_cast<std::uint8_t>(N::DimBlack) && n <= static_cast<std::uint8_t>(N::DimWhite))
    return palette[n - static_cast<std::uint8_t>(N::DimBlack)];
  switch (name) {
    case N::Background: return palette[kPaletteBackground];
    case N::Cursor: return palette[kPaletteCursor];
    default: return palette[kPaletteForeground];
  }
}

}  // namespace tolvane
