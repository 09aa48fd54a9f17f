// The deck under the keyboard: step resizing, moving a tile through the
// grid, steering to neighbours and edges with double taps, and stepping
// through the tiles in reading order.
#include "deck_keys.hpp"

#include <gtest/gtest.h>

namespace tolvane::deck {
namespace {

using namespace std::chrono_literals;
using Shape = std::vector<std::vector<TabId>>;

// The weight is that of the row; its cells all start at 1.0, so a changed cell weight in a test
// comes from the call under test.
DeckRow row(std::initializer_list<TabId> ids, float weight = 1.0f) {
  DeckRow r;
  r.weight = weight;
  for (TabId id : ids) r.cells.push_back({id, 1.0f});
  return r;
}

// Leaves out the weights, columns and tray, so the move tests compare only which tile stands where
// in the rows.
Shape shape(const Deck& deck) {
  Shape out;
  for (const DeckRow& r : deck.rows) {
    std::vector<TabId> ids;
    for (const DeckCell& c : r.cells) ids.push_back(c.tab);
    out.push_back(ids);
  }
  return out;
}

// Left columns 10, 11; rows [1 2 3] over [4 5]; right columns 20, 21.
Deck sample() {
  Deck deck;
  deck.rows = {row({1, 2, 3}), row({4, 5})};
  // Listed from left to right: 10 is the outermost tile on the left and 21 the outermost on the
  // right. The nudge test relies on the positions in this list, columns[0] being 10 and columns[2]
  // being 20.
  deck.columns = {{10, 1.0f, Side::Left}, {11, 1.0f, Side::Left}, {20, 1.0f, Side::Right}, {21, 1.0f, Side::Right}};
  deck.minimized = {{7, Origin{OriginCell{}}}};
  return deck;
}

TEST(DeckKeyNudge, StepsCellsRowsAndColumns) {
  Deck deck = sample();
  ASSERT_TRUE(deck_key_nudge(deck, 1, Direction::Right));
  // A step moves 0.1 from one neighbour to the other, so their sum stays the same: 1.0 and 1.0
  // become 1.1 and 0.9.
  EXPECT_FLOAT_EQ(deck.rows[0].cells[0].weight, 1.1f);
  EXPECT_FLOAT_EQ(deck.rows[0].cells[1].weight, 0.9f);
  ASSERT_TRUE(deck_key_nudge(deck, 5, Direction::Up));  // last row shrinks against the one above
  EXPECT_FLOAT_EQ(deck.rows[1].weight, 0.9f);
  EXPECT_FLOAT_EQ(deck.rows[0].weight, 1.1f);

  const float body = deck.body_weight;
  ASSERT_TRUE(deck_key_nudge(deck, 20, Direction::Left));  // a right column grows leftwards
  EXPECT_FLOAT_EQ(deck.columns[2].weight, 1.1f);
  // A column trades its weight with the body, not with the column next to it.
  EXPECT_FLOAT_EQ(deck.body_weight, body - 0.1f);
  ASSERT_TRUE(deck_key_nudge(deck, 10, Direction::Left));  // a left column shrinks leftwards
  EXPECT_FLOAT_EQ(deck.columns[0].weight, 0.9f);

  // A column has no vertical neighbour to trade with, and a lone tile further down has none at
  // all; both return false.
  EXPECT_FALSE(deck_key_nudge(deck, 10, Direction::Up));
  EXPECT_FALSE(deck_key_nudge(deck, 7, Direction::Right));  // tray
  Deck lone;
  lone.rows = {row({1})};
  EXPECT_FALSE(deck_key_nudge(lone, 1, Direction::Right));
}

TEST(DeckKeyMove, ThroughTheGrid) {
  struct Case {
    const char* name;
    TabId tab;
    Direction dir;
    bool moved;
    Shape want;
  };
  // A move up or down appends the tile to the end of the next row, whatever its place was before.
  // Past the first or last row it gets a new row of its own, so 2 going up leaves [1 3] behind. A
  // refused move must leave the shape as it was.
  const Case cases[] = {
      {"left swaps", 2, Direction::Left, true, {{2, 1, 3}, {4, 5}}},
      {"left at the start stays", 1, Direction::Left, false, {{1, 2, 3}, {4, 5}}},
      {"right at the end stays", 3, Direction::Right, false, {{1, 2, 3}, {4, 5}}},
      {"down appends below", 1, Direction::Down, true, {{2, 3}, {4, 5, 1}}},
      {"up appends above", 4, Direction::Up, true, {{1, 2, 3, 4}, {5}}},
      {"past the top: a new row", 2, Direction::Up, true, {{2}, {1, 3}, {4, 5}}},
      {"past the bottom: a new row", 5, Direction::Down, true, {{1, 2, 3}, {4}, {5}}},
      {"columns do not move", 10, Direction::Down, false, {{1, 2, 3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    // A fresh deck for each case, because a move changes it.
    Deck deck = sample();
    EXPECT_EQ(deck_key_move(deck, c.tab, c.dir), c.moved) << c.name;
    EXPECT_EQ(shape(deck), c.want) << c.name;
  }
  Deck alone;
  alone.rows = {row({1}), row({2, 3})};
  EXPECT_FALSE(deck_key_move(alone, 1, Direction::Up));  // already alone in the top row
  ASSERT_TRUE(deck_key_move(alone, 1, Direction::Down));  // its emptied row goes
  EXPECT_EQ(shape(alone), (Shape{{2, 3, 1}}));
}

TEST(DeckSteer, NeighboursAndEdges) {
  const Deck deck = sample();
  struct Case {
    TabId from;
    Direction dir;
    bool double_tap;
    std::optional<TabId> want;
  };
  // A single press goes to the neighbour, a double one to the far edge, columns included. Vertical
  // jumps go by the place across the row and not by the index: 5 covers the right half of its row,
  // with its middle at 0.75, which lies under 3, whereas its index would give 2. At the edge
  // already, in a column going down, or in the tray, there is no target.
  const Case cases[] = {
      {2, Direction::Left, false, 1},    {2, Direction::Left, true, 10},   {2, Direction::Right, true, 21},
      {5, Direction::Up, true, 3},       {1, Direction::Down, true, 4},    {4, Direction::Down, true, std::nullopt},
      {11, Direction::Left, true, 10},   {10, Direction::Left, true, std::nullopt},
      {11, Direction::Right, true, 21},  {20, Direction::Down, true, std::nullopt},
      {7, Direction::Left, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deck_steer(deck, c.from, c.dir, c.double_tap), c.want)
        << c.from << " dir " << static_cast<int>(c.dir) << " double " << c.double_tap;
  }

  Deck no_columns;
  no_columns.rows = {row({1, 2, 3})};
  // With no column on that side, the edge is the first or last tile of the tile's own row.
  EXPECT_EQ(deck_edge_tile(no_columns, 2, Direction::Left), 1u);
  EXPECT_EQ(deck_edge_tile(no_columns, 2, Direction::Right), 3u);
  Deck only_right;
  only_right.rows = {row({1}), row({2}), row({3})};
  only_right.columns = {{20, 1.0f, Side::Right}};
  EXPECT_EQ(deck_edge_tile(only_right, 20, Direction::Left), 2u);  // first tile of the middle row
}

TEST(ArrowDoubleTap, WithinTheWindow) {
  const auto t = std::chrono::steady_clock::time_point{} + 100s;
  std::optional<ArrowMemory> memory;
  // The first press is only remembered, for the next call to compare with.
  EXPECT_FALSE(arrow_double_tap(memory, Direction::Left, t));
  EXPECT_TRUE(arrow_double_tap(memory, Direction::Left, t + 200ms));
  EXPECT_FALSE(memory.has_value());  // a double tap forgets
  EXPECT_FALSE(arrow_double_tap(memory, Direction::Left, t + 1s));
  // The limit itself is outside the window. This press is not a double tap but is remembered as a
  // new first one.
  EXPECT_FALSE(arrow_double_tap(memory, Direction::Left, t + 1400ms));  // 0.4 s apart: two single presses
  EXPECT_FALSE(arrow_double_tap(memory, Direction::Right, t + 1500ms));  // another arrow
  // The last press was remembered at 1.5 s, so the time between is minus 0.5 s. It counts as
  // within the window although its size is above 0.4 s, so the sign matters.
  EXPECT_TRUE(arrow_double_tap(memory, Direction::Right, t + 1s));       // the clock went backwards
}

TEST(FocusStep, WrapsInReadingOrder) {
  const Deck deck = sample();  // reading order: 10 11 1 2 3 4 5 20 21
  EXPECT_EQ(focus_step(deck, 21, 1), 10u);
  EXPECT_EQ(focus_step(deck, 10, -1), 21u);
  EXPECT_EQ(focus_step(deck, 3, 1), 4u);
  // One step on from the first tile, 10, gives 11. No focus at all is treated the same way below,
  // where a step back from 10 wraps to 21.
  EXPECT_EQ(focus_step(deck, 7, 1), 11u);  // a tray tab counts as the first tile
  EXPECT_EQ(focus_step(deck, std::nullopt, -1), 21u);
  EXPECT_EQ(focus_step(Deck{}, 1, 1), std::nullopt);
}

}  // namespace
}  // namespace tolvane::deck
