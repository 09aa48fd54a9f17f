// The deck model: layout over rectangles, pairwise resizing, stepping
// between tiles, presets, reconciling with the tab list, the tray and its
// origins, swaps and columns; and a randomized run of operations that checks
// every open tab keeps exactly one place.
#include "deck/deck.hpp"

#include "deck/tests/deck_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace tolvane::deck {
namespace {

// These tests build small decks by hand, run deck operations on them and compare the ids, places
// and weights that result. Taking a tile out yields an Origin, and putting it back reads that
// Origin, so call order matters in the tray tests: a removal can shift the indexes that a later
// Origin records. deck_sync then fits a deck to the list of open tabs, dropping closed ones and
// placing new ones. The last test chains these operations at random and syncs after each step. The
// tests share no state beyond these constants and the small builders below.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Gives each cell weight 1, so cells share the row evenly; a test that needs uneven cells
// overwrites a single weight afterwards.
DeckRow row(std::initializer_list<TabId> ids, float weight = 1.0f) {
  DeckRow r;
  r.weight = weight;
  for (TabId id : ids) r.cells.push_back({id, 1.0f});
  return r;
}

DeckColumn left(TabId id, float weight = 1.0f) { return {id, weight, Side::Left}; }
DeckColumn right(TabId id, float weight = 1.0f) { return {id, weight, Side::Right}; }

// Lists the ids in stored order, not screen order, so a test can see whether an operation keeps
// left columns ahead of right ones in the list itself.
std::vector<TabId> column_ids(const Deck& deck) {
  std::vector<TabId> out;
  for (const DeckColumn& c : deck.columns) out.push_back(c.tab);
  return out;
}

TEST(DeckLayout, RowsShareTheHeightAndCellsTheWidth) {
  Deck deck;
  deck.rows = {row({1, 2}, 1.0f), row({3}, 3.0f)};
  deck.rows[0].cells[1].weight = 3.0f;
  // 113 points high: 100 after one gap; 113 wide: 100 after one gap.
  const std::vector<Tile> tiles = deck_layout(deck, {0, 0, 113, 113});
  // Weights 1 and 3 split the 100 points into 25 and 75, and the second share starts one gap of 13
  // later, at 38. Tab 3 is alone in its row, so it has no gap to give up and takes the full 113.
  const std::vector<Tile> want{{1, {0, 0, 25, 25}}, {2, {38, 0, 113, 25}}, {3, {0, 38, 113, 113}}};
  EXPECT_EQ(tiles, want);
}

TEST(DeckLayout, ColumnsTakeFullHeightBesideTheBody) {
  Deck deck;
  deck.rows = {row({1}), {}, row({2})};  // the empty row takes no space
  deck.columns = {right(9), left(8)};    // listed out of order: laid out by side
  deck.body_weight = 2.0f;
  // Bands 1 : 2 : 1 over 226 points with two gaps: 50, 100, 50.
  const std::vector<Tile> tiles = deck_layout(deck, {0, 0, 226, 113});
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0], (Tile{8, {0, 0, 50, 113}}));
  EXPECT_EQ(tiles[1], (Tile{1, {63, 0, 163, 50}}));
  // The body has one gap, between its two filled rows: 113 less 13 leaves 50 each, so tab 2 starts
  // at 63. A gap counted for the empty row would push it lower.
  EXPECT_EQ(tiles[2], (Tile{2, {63, 63, 163, 113}}));
  EXPECT_EQ(tiles[3], (Tile{9, {176, 0, 226, 113}}));
  // The id order follows the screen (left columns, rows from the top, right columns), although the
  // right column is stored first here.
  EXPECT_EQ(deck_all_ids(deck), (std::vector<TabId>{8, 1, 2, 9}));
}

TEST(DeckLayout, ColumnsWithoutBodyAndBadRectangles) {
  Deck deck;
  deck.columns = {left(1), left(2), right(3)};
  // Two full gaps need 26 points and there are 20, so each gap shrinks to 10 and the tiles get
  // zero width instead of a negative one.
  const std::vector<Tile> tiles = deck_layout(deck, {0, 0, 20, 50});
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[0].rect, (Rect{0, 0, 0, 50}));
  EXPECT_EQ(tiles[1].rect, (Rect{10, 0, 10, 50}));
  EXPECT_EQ(tiles[2].rect, (Rect{20, 0, 20, 50}));

  // One coordinate that is not finite is enough to give no tiles at all.
  for (const Rect& bad : {Rect{nan, 0, 10, 10}, Rect{0, inf, 10, 10}, Rect{0, 0, nan, 10}, Rect{0, 0, 10, -inf}}) {
    EXPECT_TRUE(deck_layout(deck, bad).empty());
  }
}

TEST(DeckLayout, UnusableWeightsLayOutAsTheFallback) {
  for (float bad : {0.0f, -3.0f, inf, nan}) {
    Deck deck;
    deck.rows = {row({1, 2})};
    deck.rows[0].cells[0].weight = bad;
    // 0.05 against 1: the first of 105 points gets 5.
    const std::vector<Tile> tiles = deck_layout(deck, {0, 0, 105 + tile_gap, 10});
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_FLOAT_EQ(tiles[0].rect.right, 5.0f) << bad;
  }
  // Both weights lie at or above the upper limit, so they are read as equal and split the 100
  // points 50 to 50; taken as stored, 5 to 1 would give the first about 83.
  Deck deck;
  deck.rows = {row({1, 2})};
  deck.rows[0].cells[0].weight = 5'000'000.0f;
  deck.rows[0].cells[1].weight = 1'000'000.0f;
  const std::vector<Tile> tiles = deck_layout(deck, {0, 0, 100 + tile_gap, 10});
  EXPECT_FLOAT_EQ(tiles[0].rect.right, 50.0f);
}

struct NudgeCase {
  const char* name;
  std::vector<float> weights;  // of one row's cells, tabs 1, 2, 3...
  TabId tab;
  float change;
  std::vector<float> want;
};

TEST(DeckNudge, CellsMoveWeightAgainstTheirNeighbour) {
  // A nudge moves weight inside one pair and keeps the pair's sum. At the floor, 1 + 5 is cut so
  // that the partner keeps 0.05, leaving 1.95 of the sum 2. A pair whose sum of 0.09 cannot give
  // both sides 0.05 is halved. The nan weight counts as 0.05 first, so adding 0.5 gives 0.55 and
  // takes the partner from 1 to 0.5.
  const NudgeCase cases[] = {
      {"grows against the next", {1, 1, 1}, 1, 0.5f, {1.5f, 0.5f, 1}},
      {"last grows against the previous", {1, 1, 1}, 3, 0.5f, {1, 0.5f, 1.5f}},
      {"clamped at the floor", {1, 1}, 1, 5, {1.95f, 0.05f}},
      {"tiny pair split evenly", {0.04f, 0.05f}, 1, 1, {0.045f, 0.045f}},
      {"zero change", {1, 2}, 1, 0, {1, 2}},
      {"nan change", {1, 2}, 1, nan, {1, 2}},
      {"infinite change", {1, 2}, 1, inf, {1, 2}},
      {"single cell", {1}, 1, 0.5f, {1}},
      {"unknown tab", {1, 2}, 7, 0.5f, {1, 2}},
      {"unusable weight read as sane", {nan, 1}, 1, 0.5f, {0.55f, 0.5f}},
  };
  for (const NudgeCase& c : cases) {
    std::vector<DeckRow> rows(1);
    // Tab ids are the index plus one, which is what the tab numbers in the cases rely on.
    for (std::size_t i = 0; i < c.weights.size(); ++i) rows[0].cells.push_back({i + 1, c.weights[i]});
    deck_nudge_cell(rows, c.tab, c.change);
    ASSERT_EQ(rows[0].cells.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(rows[0].cells[i].weight, c.want[i]) << c.name;
  }
}

TEST(DeckNudge, RowsAndColumns) {
  std::vector<DeckRow> rows{row({1}, 1), row({2}, 1), row({3}, 1)};
  deck_nudge_row(rows, 2, 0.5f);  // last row: partner is the one above
  EXPECT_FLOAT_EQ(rows[1].weight, 0.5f);
  EXPECT_FLOAT_EQ(rows[2].weight, 1.5f);
  deck_nudge_row(rows, 3, 0.5f);  // no such row
  // A lone row has no partner to trade with, so its weight stays as it is.
  std::vector<DeckRow> one{row({1}, 1)};
  deck_nudge_row(one, 0, 0.5f);
  EXPECT_EQ(one[0].weight, 1.0f);

  // With a body, a column trades weight with it.
  Deck deck;
  deck.rows = {row({1})};
  deck.columns = {left(5, 1.0f), right(6, 1.0f)};
  // The body starts at its default weight of 2, so giving 0.5 to the column leaves it 1.5.
  deck_nudge_column(deck, 6, 0.5f);
  EXPECT_FLOAT_EQ(deck.columns[1].weight, 1.5f);
  EXPECT_FLOAT_EQ(deck.body_weight, 1.5f);
  deck_nudge_column(deck, 1, 0.5f);  // a cell is not a column
  EXPECT_FLOAT_EQ(deck.body_weight, 1.5f);

  // Without a body, with its screen neighbour: the last one with the one before.
  Deck bare;
  bare.columns = {left(5, 1.0f), right(6, 1.0f), right(7, 1.0f)};
  deck_nudge_column(bare, 7, 0.5f);
  EXPECT_FLOAT_EQ(bare.columns[1].weight, 0.5f);
  EXPECT_FLOAT_EQ(bare.columns[2].weight, 1.5f);
  // The partner is the next column on screen even when it belongs to the other side: left column 5
  // takes 0.25 from right column 6, which the nudge before had brought down to 0.5.
  deck_nudge_column(bare, 5, 0.25f);
  EXPECT_FLOAT_EQ(bare.columns[0].weight, 1.25f);
  EXPECT_FLOAT_EQ(bare.columns[1].weight, 0.25f);
  Deck lone;
  lone.columns = {right(6, 1.0f)};
  deck_nudge_column(lone, 6, 0.5f);
  EXPECT_EQ(lone.columns[0].weight, 1.0f);
}

TEST(DeckNeighbor, StepsThroughRowsAndColumns) {
  // Left columns 10, 11; rows [1 2 3] over [4 5] (middle row: the first,
  // weight 2 of 3); right columns 20, 21.
  Deck deck;
  deck.rows = {row({1, 2, 3}, 2.0f), row({4, 5}, 1.0f)};
  deck.columns = {left(10), left(11), right(20), right(21)};
  struct Case {
    TabId from;
    Direction dir;
    std::optional<TabId> want;
  };
  // A vertical step keeps the horizontal position: the centre of the tile is looked up as a
  // fraction of the other row. Tab 5 is centred at 0.75, inside the last third of the row above,
  // so Up gives 3. Tab 2 is centred at 0.5, the border between 4 and 5, and a border belongs to
  // the earlier cell. Stepping in from a column lands in the middle row, at its first cell from
  // the left and its last from the right. Columns have nothing above or below them, and steps do
  // not wrap at the edges.
  const Case cases[] = {
      {1, Direction::Left, 11},  {1, Direction::Right, 2},   {3, Direction::Right, 20},
      {1, Direction::Up, {}},    {4, Direction::Down, {}},   {1, Direction::Down, 4},
      {2, Direction::Down, 4},   {3, Direction::Down, 5},    {5, Direction::Up, 3},
      {4, Direction::Up, 1},     {10, Direction::Left, {}},  {10, Direction::Right, 11},
      {11, Direction::Right, 1}, {11, Direction::Left, 10},  {10, Direction::Up, {}},
      {20, Direction::Down, {}}, {20, Direction::Left, 3},   {21, Direction::Left, 20},
      {20, Direction::Right, 21}, {21, Direction::Right, {}}, {99, Direction::Left, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deck_neighbor(deck, c.from, c.dir), c.want) << c.from << " dir " << static_cast<int>(c.dir);
  }
  // A tab in the tray has no place on screen, so it has no neighbour, just like the unknown tab 99
  // above.
  deck.minimized.push_back({7, Origin{OriginCell{}}});
  EXPECT_EQ(deck_neighbor(deck, 7, Direction::Left), std::nullopt);

  Deck bare;  // no body: the inner columns step across the gap
  bare.columns = {left(10), right(20)};
  EXPECT_EQ(deck_neighbor(bare, 10, Direction::Right), 20u);
  EXPECT_EQ(deck_neighbor(bare, 20, Direction::Left), 10u);
  bare.columns = {left(10)};
  EXPECT_EQ(deck_neighbor(bare, 10, Direction::Right), std::nullopt);
}

TEST(DeckNeighbor, MiddleRowAndFractions) {
  EXPECT_EQ(deck_middle_row(std::vector<DeckRow>{}), std::nullopt);
  EXPECT_EQ(deck_middle_row(std::vector<DeckRow>{{}, {}}), std::nullopt);
  // The middle row is the one that holds half of the total weight. Of 1, 1, 1 the half is 1.5,
  // inside index 1. Of 1, 1 the half is exactly the end of the first row, which still counts as
  // that row.
  EXPECT_EQ(deck_middle_row(std::vector<DeckRow>{row({1}, 1), row({2}, 1), row({3}, 1)}), 1u);
  EXPECT_EQ(deck_middle_row(std::vector<DeckRow>{row({1}, 1), row({2}, 1)}), 0u);
  // The empty row has no height: 0.2 and 1 make 1.2, and the half, 0.6, lies past the 0.2 of index
  // 1.
  EXPECT_EQ(deck_middle_row(std::vector<DeckRow>{{}, row({2}, 0.2f), row({3}, 1)}), 2u);

  // Four equal cells end at 0.25, 0.5, 0.75 and 1. A fraction on an end belongs to the cell that
  // ends there, so 0.5 gives tab 2 and 0.51 gives tab 3; a fraction beyond 1 gives the last cell.
  const std::vector<DeckRow> rows{row({1, 2, 3, 4})};
  EXPECT_EQ(row_cell_at_fraction(rows, 0, 0.0f), 1u);
  EXPECT_EQ(row_cell_at_fraction(rows, 0, 0.5f), 2u);
  EXPECT_EQ(row_cell_at_fraction(rows, 0, 0.51f), 3u);
  EXPECT_EQ(row_cell_at_fraction(rows, 0, 2.0f), 4u);
  EXPECT_EQ(row_cell_at_fraction(rows, 1, 0.5f), std::nullopt);
}

TEST(DeckFromPreset, RowsOfEachPreset) {
  struct Case {
    DeckPreset preset;
    std::size_t tiles;
    std::vector<std::size_t> row_lengths;
    std::vector<float> row_weights;
  };
  // Even takes the square root of the tile count, rounded up, as its row length: 5 tiles give rows
  // of 3, 10 give rows of 4 with 2 left over. Ops fills rows of three, and Focus gives the first
  // tile a row of its own. Rows that would get no tile are left out, so fewer tiles also mean
  // fewer row weights.
  const Case cases[] = {
      {DeckPreset::Even, 1, {1}, {1}},
      {DeckPreset::Even, 2, {2}, {1}},
      {DeckPreset::Even, 3, {2, 1}, {1, 1}},
      {DeckPreset::Even, 4, {2, 2}, {1, 1}},
      {DeckPreset::Even, 5, {3, 2}, {1, 1}},
      {DeckPreset::Even, 9, {3, 3, 3}, {1, 1, 1}},
      {DeckPreset::Even, 10, {4, 4, 2}, {1, 1, 1}},
      {DeckPreset::Ops, 7, {3, 3, 1}, {1.15f, 1.0f, 0.55f}},
      {DeckPreset::Ops, 2, {2}, {1.15f}},
      {DeckPreset::Focus, 5, {1, 3, 1}, {1.6f, 1.0f, 0.6f}},
      {DeckPreset::Focus, 1, {1}, {1.6f}},
      {DeckPreset::Ops, 0, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<TabId> ids;
    for (std::size_t i = 0; i < c.tiles; ++i) ids.push_back(100 + i);
    const Deck deck = deck_from_preset(c.preset, ids);
    std::vector<std::size_t> lengths;
    std::vector<float> weights;
    for (const DeckRow& r : deck.rows) {
      lengths.push_back(r.cells.size());
      weights.push_back(r.weight);
    }
    EXPECT_EQ(lengths, c.row_lengths) << preset_name(c.preset) << " " << c.tiles;
    EXPECT_EQ(weights, c.row_weights) << preset_name(c.preset) << " " << c.tiles;
    EXPECT_EQ(deck_all_ids(deck), ids);
    EXPECT_TRUE(deck.columns.empty());
    EXPECT_TRUE(deck.minimized.empty());
    EXPECT_EQ(deck.body_weight, 2.0f);
  }
}

TEST(DeckFromPreset, OpsCellWeightsAndDuplicates) {
  // The second 2 and the trailing 1 are skipped and the first occurrence keeps its position, so
  // nine entries give seven tiles.
  const std::vector<TabId> ids{1, 2, 2, 3, 4, 5, 6, 7, 1};
  const Deck deck = deck_from_preset(DeckPreset::Ops, ids);
  ASSERT_EQ(shape(deck), (Shape{{1, 2, 3}, {4, 5, 6}, {7}}));
  // The zeros pad the last row and are not compared, since the inner loop stops at the deck's own
  // cell count.
  const float want[3][3] = {{1.5f, 1.15f, 0.8f}, {0.85f, 1.4f, 1.0f}, {1.0f, 0, 0}};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t i = 0; i < deck.rows[r].cells.size(); ++i) EXPECT_EQ(deck.rows[r].cells[i].weight, want[r][i]);
  }
}

TEST(DeckPreset, NamesAndCycle) {
  EXPECT_EQ(preset_from_name("focus"), DeckPreset::Focus);
  // Names match by exact case.
  EXPECT_EQ(preset_from_name("Focus"), std::nullopt);
  EXPECT_EQ(next_preset(DeckPreset::Ops), DeckPreset::Focus);
  EXPECT_EQ(next_preset(DeckPreset::Focus), DeckPreset::Even);
  EXPECT_EQ(next_preset(DeckPreset::Even), DeckPreset::Ops);
}

TEST(DeckSync, DropsClosedTabsAndAddsNewOnes) {
  Deck deck;
  deck.rows = {row({1, 2}), row({3})};
  deck.columns = {left(4)};
  deck.minimized = {{5, Origin{OriginCell{0, 0, 1, 1, false}}}};
  // Tabs 2 and 3 are closed, and row 1 goes with its last cell. Tabs 6 and 7 are new and join the
  // row that is left, 6 just once although it is listed twice. Tabs 4 and 5 already have a place
  // in a column and in the tray, so they are not added again.
  const std::vector<TabId> open{1, 4, 5, 6, 7, 6};
  deck_sync(deck, open);
  EXPECT_EQ(shape(deck), (Shape{{1, 6, 7}}));
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{4}));
  EXPECT_EQ(deck_tray_ids(deck), (std::vector<TabId>{5}));
}

TEST(DeckSync, RepairsDuplicatesAndColumnOrder) {
  Deck deck;
  deck.rows = {row({1, 2})};
  // Tab 3 is also in the tray and keeps its column. The sides are interleaved on purpose: sorting
  // puts left before right and keeps the order within a side, which gives 3, 5, 4.
  deck.columns = {right(2), left(3), right(4), left(5)};
  deck.minimized = {{1, Origin{OriginCell{}}}, {3, Origin{OriginCell{}}}};
  const std::vector<TabId> open{1, 2, 3, 4, 5};
  deck_sync(deck, open);
  EXPECT_EQ(shape(deck), (Shape{{1, 2}}));  // row place wins over column and tray
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{3, 5, 4}));
  EXPECT_TRUE(deck.minimized.empty());

  Deck empty;
  const std::vector<TabId> fresh{8, 9};
  deck_sync(empty, fresh);
  EXPECT_EQ(shape(empty), (Shape{{8, 9}}));
  EXPECT_EQ(empty.rows[0].weight, 1.0f);
}

TEST(DeckSync, BringsBackTheLastMinimizedWhenNothingIsPlaced) {
  Deck deck;
  deck.rows = {row({1})};
  deck.minimized = {{2, Origin{OriginCell{0, 0, 1, 1, true}}}, {3, Origin{OriginCell{1, 0, 1, 0.5f, true}}}};
  // Tab 1 is closed and both open tabs are in the tray, which would leave the screen empty. Tab 3
  // was minimized last, so it returns, with the row weight 0.5 from its origin; its old row index
  // 1 lies past the end of the empty deck and does not stop it.
  const std::vector<TabId> open{2, 3};
  deck_sync(deck, open);
  EXPECT_EQ(shape(deck), (Shape{{3}}));
  EXPECT_EQ(deck.rows[0].weight, 0.5f);
  EXPECT_EQ(deck_tray_ids(deck), (std::vector<TabId>{2}));
}

TEST(DeckTray, MinimizeAndRestoreKeepThePlace) {
  Deck deck;
  deck.rows = {row({1, 2}, 1.0f), row({3}, 0.7f), row({4})};
  deck.rows[0].cells[1].weight = 1.3f;

  ASSERT_TRUE(deck_minimize(deck, 3));  // alone in its row: the row goes
  EXPECT_EQ(shape(deck), (Shape{{1, 2}, {4}}));
  ASSERT_TRUE(deck_minimize(deck, 2));
  EXPECT_EQ(deck_tray_ids(deck), (std::vector<TabId>{3, 2}));
  EXPECT_FALSE(deck_minimize(deck, 2));   // already in the tray
  EXPECT_FALSE(deck_minimize(deck, 99));  // unknown

  EXPECT_EQ(deck_restore_last(deck), 2u);
  EXPECT_EQ(shape(deck), (Shape{{1, 2}, {4}}));
  EXPECT_EQ(deck.rows[0].cells[1].weight, 1.3f);
  // The origin of tab 3 says it was alone in row 1, so it gets a new row at that index, with its
  // old weight, instead of joining the row that has moved up there.
  ASSERT_TRUE(deck_restore(deck, 3));
  EXPECT_EQ(shape(deck), (Shape{{1, 2}, {3}, {4}}));
  EXPECT_EQ(deck.rows[1].weight, 0.7f);
  EXPECT_FALSE(deck_restore(deck, 3));  // placed now
  EXPECT_EQ(deck_restore_last(deck), std::nullopt);
}

TEST(DeckTray, RestoreIntoAChangedDeck) {
  Deck deck;
  deck.rows = {row({1, 2, 3}), row({4})};
  ASSERT_TRUE(deck_minimize(deck, 3));  // row 0, index 2
  ASSERT_TRUE(deck_minimize(deck, 4));  // row 1, alone
  ASSERT_TRUE(deck_minimize(deck, 2));  // row 0, index 1
  EXPECT_EQ(shape(deck), (Shape{{1}}));

  ASSERT_TRUE(deck_restore(deck, 3));  // its row got shorter: at the row's end
  EXPECT_EQ(shape(deck), (Shape{{1, 3}}));
  // Index 1 is now taken by tab 3, so inserting there pushes 3 along and brings back the first
  // order. Tab 4 stays in the tray throughout.
  ASSERT_TRUE(deck_restore(deck, 2));
  EXPECT_EQ(shape(deck), (Shape{{1, 2, 3}}));

  Deck shrunk;
  shrunk.rows = {row({1}), row({2})};
  // Rows 4 and 7 do not exist in a deck of two rows. Either origin, from a shared row or from a
  // row of its own, then ends in a new bottom row that takes the origin's row weight.
  shrunk.minimized = {{5, Origin{OriginCell{4, 0, 1, 2, false}}}, {6, Origin{OriginCell{7, 0, 1, 2, true}}}};
  ASSERT_TRUE(deck_restore(shrunk, 5));  // its row is gone: a new row at the bottom
  ASSERT_TRUE(deck_restore(shrunk, 6));
  EXPECT_EQ(shape(shrunk), (Shape{{1}, {2}, {5}, {6}}));
  EXPECT_EQ(shrunk.rows[2].weight, 2.0f);
}

TEST(DeckTray, TheLastPlacedTileStays) {
  Deck deck;
  deck.rows = {row({1})};
  EXPECT_FALSE(deck_minimize(deck, 1));
  EXPECT_FALSE(deck_toggle_column(deck, 1));
  EXPECT_EQ(shape(deck), (Shape{{1}}));

  deck.columns = {left(2)};
  // The copy is taken while two tiles are placed, so the row cell and the column can each be
  // minimized as the first of two; with just one tile placed the call would be refused.
  Deck other = deck;
  EXPECT_TRUE(deck_minimize(deck, 1));
  EXPECT_TRUE(deck.rows.empty());
  EXPECT_TRUE(deck_minimize(other, 2));
  EXPECT_TRUE(other.columns.empty());
}

TEST(DeckTray, ColumnsGoBackToTheirSide) {
  Deck deck;
  deck.rows = {row({1})};
  deck.columns = {left(2, 0.5f), left(3), right(4), right(5, 2.0f)};
  ASSERT_TRUE(deck_minimize(deck, 3));
  // The pointer refers into the tray's last entry, so it is read before the next minimize changes
  // the tray.
  const auto* origin = std::get_if<OriginColumn>(&deck.minimized.back().origin.place);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->side, Side::Left);
  // The index counts columns of the same side, not positions in the whole list.
  EXPECT_EQ(origin->index, 1u);
  ASSERT_TRUE(deck_minimize(deck, 5));
  ASSERT_TRUE(deck_minimize(deck, 2));
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{4}));
  ASSERT_TRUE(deck_restore(deck, 3));  // index 1 of no left columns: the front
  ASSERT_TRUE(deck_restore(deck, 5));
  // Index 0 puts tab 2 back ahead of 3, which had to take the front while the left side was empty.
  // The tray order does not matter here, because each origin carries its own side and index.
  ASSERT_TRUE(deck_restore(deck, 2));
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{2, 3, 4, 5}));
  EXPECT_EQ(deck.columns[0].weight, 0.5f);
  EXPECT_EQ(deck.columns[3].weight, 2.0f);
}

TEST(DeckInsertColumn, PositionsAmongTheSide) {
  Deck deck;
  // Indexes count within the side and are cut to its length: 5 on an empty side means the front,
  // and 9 on the left side means behind 3 and 2 but still ahead of the right columns.
  deck_insert_column(deck, Side::Right, 5, right(1));
  deck_insert_column(deck, Side::Left, 3, right(2));  // the side argument wins
  deck_insert_column(deck, Side::Left, 0, left(3));
  deck_insert_column(deck, Side::Right, 0, right(4));
  deck_insert_column(deck, Side::Left, 9, left(5));
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{3, 2, 5, 4, 1}));
  EXPECT_EQ(deck.columns[1].side, Side::Left);
}

TEST(DeckDetach, ReportsTheStoredPlace) {
  Deck deck;
  deck.rows = {row({1, 2}, -4.0f)};
  deck.rows[0].cells[1].weight = nan;
  const std::optional<Origin> origin = deck_detach(deck, CellPlace{0, 1});
  ASSERT_TRUE(origin);
  const auto& cell = std::get<OriginCell>(origin->place);
  EXPECT_EQ(cell.row, 0u);
  EXPECT_EQ(cell.index, 1u);
  EXPECT_TRUE(std::isnan(cell.weight));  // as stored, not sanitised
  EXPECT_EQ(cell.row_weight, -4.0f);
  EXPECT_FALSE(cell.alone);
  // With one cell left in the row, index 1 no longer exists. A place that is out of range gives no
  // origin, and this holds for rows and columns too.
  EXPECT_EQ(deck_detach(deck, CellPlace{0, 1}), std::nullopt);
  EXPECT_EQ(deck_detach(deck, CellPlace{3, 0}), std::nullopt);
  EXPECT_EQ(deck_detach(deck, ColumnPlace{0}), std::nullopt);

  deck_place_at_origin(deck, 2, *origin);  // put back with sane weights
  EXPECT_EQ(deck.rows[0].cells[1], (DeckCell{2, 0.05f}));
}

TEST(DeckSwap, TradesSlotsNotWeights) {
  Deck deck;
  deck.rows = {row({1, 2})};
  deck.rows[0].cells[0].weight = 3.0f;
  deck.columns = {right(3, 0.4f)};
  deck.minimized = {{4, Origin{OriginCell{}}}};
  // The same tab twice, a tab in the tray and an unknown tab are all refused, since a swap needs
  // two different placed tiles.
  EXPECT_FALSE(deck_swap(deck, 1, 1));
  EXPECT_FALSE(deck_swap(deck, 1, 4));
  EXPECT_FALSE(deck_swap(deck, 9, 1));
  // The tab ids change slots while weight and side stay with the slot, so tab 3 takes over weight
  // 3 and tab 1 the right column's 0.4.
  ASSERT_TRUE(deck_swap(deck, 1, 3));
  EXPECT_EQ(deck.rows[0].cells[0], (DeckCell{3, 3.0f}));
  EXPECT_EQ(deck.columns[0], (DeckColumn{1, 0.4f, Side::Right}));
}

TEST(DeckToggleColumn, SideFollowsTheTileAndComesBack) {
  Deck deck;
  deck.rows = {row({1, 2, 3}), row({4})};
  // The centre of the tile picks the side. Tab 1 is centred at 1/6 of its row, so it goes left;
  // tab 3 is then second of two, centred at 0.75, so it goes right.
  ASSERT_TRUE(deck_toggle_column(deck, 1));  // left third: a left column
  ASSERT_TRUE(deck_toggle_column(deck, 3));  // right end: a right column
  ASSERT_TRUE(deck_toggle_column(deck, 4));  // alone: centre 0.5 counts right
  EXPECT_EQ(shape(deck), (Shape{{2}}));
  // Tab 4 left the rows after 3 but stands before it: a new right column enters next to the body,
  // not at the screen edge.
  EXPECT_EQ(column_ids(deck), (std::vector<TabId>{1, 4, 3}));
  for (const DeckColumn& c : deck.columns) EXPECT_EQ(c.weight, 1.0f);

  ASSERT_TRUE(deck_toggle_column(deck, 1));  // from the left: start of the middle row
  ASSERT_TRUE(deck_toggle_column(deck, 3));  // from the right: its end
  EXPECT_EQ(shape(deck), (Shape{{1, 2, 3}}));
  EXPECT_FALSE(deck_toggle_column(deck, 99));

  Deck bare;
  bare.columns = {left(7)};
  // A lone column may toggle, unlike a lone row cell, because the deck still has a placed tile
  // afterwards: with no row to join, the tab starts one.
  ASSERT_TRUE(deck_toggle_column(bare, 7));
  EXPECT_EQ(shape(bare), (Shape{{7}}));
}

// Every open tab has exactly one place (row, column or tray) after any run
// of operations followed by the frame's reconcile, and the tray holds no
// tab that is placed.
TEST(DeckProperty, EveryOpenTabHasExactlyOnePlace) {
  // The fixed seed repeats the same run with a given standard library, so the run and step printed
  // on a failure can be reached again.
  std::mt19937 rng(20261217);
  for (int run = 0; run < 300; ++run) {
    std::vector<TabId> open;
    // Ids only go up within a run, so a closed tab's id is not used again and the open list holds
    // no duplicates.
    TabId next_id = 1;
    Deck deck;
    // n must be at least 1, because n - 1 would wrap around for 0; the callers that draw from the
    // open list check that it is not empty first.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // With 60 steps a run hands out at most 60 ids, so 999 stands for an unknown tab and the
    // operations also meet that case.
    auto some_tab = [&]() -> TabId { return open.empty() ? 999 : open[pick(open.size())]; };
    for (int step = 0; step < 60; ++step) {
      // Of the twelve draws, 0 and 11 both open a tab and 1 closes one, so the list tends to grow.
      // The results of the operations are ignored, since a refusal is a valid outcome here.
      switch (pick(12)) {
        case 0: open.push_back(next_id++); break;
        case 1:
          if (!open.empty()) open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick(open.size())));
          break;
        case 2: deck_minimize(deck, some_tab()); break;
        case 3: deck_restore(deck, some_tab()); break;
        case 4: deck_restore_last(deck); break;
        case 5: deck_toggle_column(deck, some_tab()); break;
        case 6: deck_swap(deck, some_tab(), some_tab()); break;
        // The change runs from -2 to 2 in whole steps, large enough to reach the weight floor, and
        // includes 0.
        case 7: deck_nudge_cell(deck.rows, some_tab(), static_cast<float>(pick(5)) - 2.0f); break;
        case 8: deck_nudge_column(deck, some_tab(), 0.3f); break;
        // The cast relies on the presets having the values 0 to 2. A new deck from the open list
        // also empties the tray and the columns.
        case 9: deck = deck_from_preset(static_cast<DeckPreset>(pick(3)), open); break;
        case 10: {
          const TabId tab = some_tab();
          // Taking a tile out and putting it straight back may remove the last placed tile for a
          // moment, which deck_minimize would refuse.
          if (const auto place = deck_place_of(deck, tab)) {
            if (const auto origin = deck_detach(deck, *place)) deck_place_at_origin(deck, tab, *origin);
          }
          break;
        }
        default: open.push_back(next_id++); break;
      }
      // Opening and closing change just the list, so the deck matches it again only after this
      // call; the checks below must come after it.
      deck_sync(deck, open);

      // A multiset keeps repeats, so a tab placed twice, or placed and also in the tray, fails the
      // comparison; a set would hide it.
      std::multiset<TabId> seen;
      for (TabId id : deck_all_ids(deck)) seen.insert(id);
      for (const MinimizedTile& m : deck.minimized) seen.insert(m.tab);
      const std::multiset<TabId> want(open.begin(), open.end());
      ASSERT_EQ(seen, want) << "run " << run << " step " << step;
      for (const DeckRow& r : deck.rows) ASSERT_FALSE(r.cells.empty());
      // Even when every placed tab has closed, the sync must bring one back from the tray while
      // any tab is open.
      if (!open.empty()) {
        ASSERT_GT(deck_placed_count(deck), 0u);
      }
      bool seen_right = false;
      for (const DeckColumn& c : deck.columns) {
        // Fails on a left column that follows a right one, the order that side-based indexes
        // depend on.
        ASSERT_FALSE(seen_right && c.side == Side::Left);
        seen_right = seen_right || c.side == Side::Right;
      }
      for (const Tile& t : deck_layout(deck, {0, 0, 1200, 800})) {
        // Besides inverted rectangles this catches nan coordinates, since a comparison with nan is
        // false.
        ASSERT_LE(t.rect.left, t.rect.right);
        ASSERT_LE(t.rect.top, t.rect.bottom);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::deck
