// Deck commands beside the deck: zoom toggling, minimizing with the focus
// moving to a neighbour, column toggles clearing the zoom, the column under
// a point, and the tab list's number labels.
#include "deck/deck_commands.hpp"

#include <gtest/gtest.h>

namespace tolvane::deck {
namespace {

Deck sample() {
  Deck deck;
  deck.rows = {DeckRow{{{1, 1.0f}, {2, 1.0f}}, 1.0f}};
  deck.columns = {{3, 1.0f, Side::Right}};
  return deck;
}

TEST(ToggleZoom, OnOffAndSwitch) {
  std::optional<TabId> zoomed = toggle_zoom(4, std::nullopt);
  EXPECT_EQ(zoomed, 4u);
  EXPECT_EQ(toggle_zoom(4, zoomed), std::nullopt);  // twice: back to the grid
  EXPECT_EQ(toggle_zoom(5, zoomed), 5u);            // another tab zoomed: the active one instead
}

TEST(MinimizeTab, FocusMovesToTheNeighbour) {
  struct Case {
    const char* name;
    TabId tab;
    std::size_t active;
    bool done;
    std::optional<TabId> focus;
  };
  const std::vector<TabId> tabs{1, 2, 3};
  const Case cases[] = {
      {"hot tile: the next one", 1, 0, true, 2},
      {"hot last tile: the one before", 3, 2, true, 2},
      {"not the hot tile", 2, 0, true, std::nullopt},
      {"active out of range", 1, 9, true, std::nullopt},
      {"unknown tab", 7, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Deck deck = sample();
    std::optional<TabId> zoomed = c.tab;
    const MinimizeOutcome out = minimize_tab(deck, zoomed, tabs, c.active, c.tab);
    EXPECT_EQ(out.done, c.done) << c.name;
    EXPECT_EQ(out.focus, c.focus) << c.name;
    EXPECT_EQ(zoomed.has_value(), !c.done) << c.name;  // the zoom on it clears only when done
  }

  Deck lone;
  lone.rows = {DeckRow{{{1, 1.0f}}, 1.0f}};
  std::optional<TabId> zoomed = 1;
  const std::vector<TabId> one{1};
  EXPECT_FALSE(minimize_tab(lone, zoomed, one, 0, 1).done);
  EXPECT_EQ(zoomed, 1u);
}

TEST(ToggleTileColumn, ClearsTheZoomOnlyWhenMoved) {
  Deck deck = sample();
  std::optional<TabId> zoomed = 2;
  EXPECT_TRUE(toggle_tile_column(deck, zoomed, 3));
  EXPECT_EQ(zoomed, std::nullopt);
  zoomed = 2;
  EXPECT_FALSE(toggle_tile_column(deck, zoomed, 42));
  EXPECT_EQ(zoomed, 2u);
}

TEST(ColumnAtPoint, OnlyColumnsOtherThanTheDragged) {
  Deck deck = sample();
  const Rect body{0, 0, 400, 100};
  const std::vector<Tile> tiles = deck_layout(deck, body);
  const Rect column = tiles.back().rect;
  const Rect cell = tiles.front().rect;
  EXPECT_EQ(column_at_point(deck, body, 1, column.left, column.bottom), 3u);  // edges count
  EXPECT_EQ(column_at_point(deck, body, 3, column.left + 1, 50), std::nullopt);
  EXPECT_EQ(column_at_point(deck, body, 3, cell.left + 1, 50), std::nullopt);
  EXPECT_EQ(column_at_point(deck, body, 1, column.right + 1, 50), std::nullopt);
}

TEST(TabNumberLabel, Forms) {
  EXPECT_EQ(tab_number_label(true, 0), "▴");
  EXPECT_EQ(tab_number_label(false, std::nullopt), "·");
  EXPECT_EQ(tab_number_label(false, 0), "Alt+1");
  EXPECT_EQ(tab_number_label(false, 8), "Alt+9");
  EXPECT_EQ(tab_number_label(false, 9), "10");
}

}  // namespace
}  // namespace tolvane::deck
