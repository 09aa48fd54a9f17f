// Named colours of the terminal model find their palette slot: the dim and
// bright variants without colours of their own draw as the plain ones.
#include "shell/terminal_palette.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(TerminalNamedColor, EveryNameFindsItsSlot) {
  TerminalPalette palette{};
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = Color::rgb(static_cast<std::uint8_t>(i), 0, 0);
  using N = vt::NamedColor;
  const std::pair<N, std::size_t> cases[] = {
      {N::Black, 0},       {N::BrightWhite, 15}, {N::Blue, 4},       {N::DimBlue, 4},
      {N::DimBlack, 0},    {N::DimWhite, 7},     {N::Foreground, 16}, {N::BrightForeground, 16},
      {N::DimForeground, 16}, {N::Background, 17}, {N::Cursor, 18},
  };
  for (const auto& [name, slot] : cases)
    EXPECT_EQ(terminal_named_color(palette, name), palette[slot]) << static_cast<int>(name);
}

}  // namespace
}  // namespace tolvane
