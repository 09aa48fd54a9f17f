// Pointer gestures over a laid-out deck: the dividers and how far a drag
// moves weight (clamped however far it goes), Ctrl-drag resizing, and where
// a Shift-dragged tile lands: swaps, inserts, new rows and the drops that
// change nothing.
#include "deck/deck_gestures.hpp"

#include "deck/tests/deck_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <variant>

namespace tolvane::deck {
namespace {

DeckRow row(std::initializer_list<TabId> ids, float weight = 1.0f) {
  DeckRow r;
  r.weight = weight;
  for (TabId id : ids) r.cells.push_back({id, 1.0f});
  return r;
}


// Rows [1 2 3] and [4 5] in a 339 x 213 body: cells of 100 (or 156.5) points
// wide, rows of 100 points high with the 13-point gaps between.
struct Fixture {
  Deck deck;
  Rect body{0, 0, 339, 213};
  std::vector<Tile> tiles;
  std::vector<RowGroup> groups;

  Fixture() {
    deck.rows = {row({1, 2, 3}), row({4, 5})};
    relayout();
  }
  void relayout() {
    tiles = deck_layout(deck, body);
    groups = row_groups(deck, tiles);
  }
};

TEST(RowGroups, SplitTheCellsByRow) {
  Fixture f;
  f.deck.rows.insert(f.deck.rows.begin() + 1, DeckRow{});  // an empty row owns no tiles
  f.deck.columns = {{9, 1.0f, Side::Right}};
  f.relayout();
  ASSERT_EQ(f.groups.size(), 2u);
  EXPECT_EQ(f.groups[0].row, 0u);
  EXPECT_EQ(f.groups[0].tiles.size(), 3u);
  EXPECT_EQ(f.groups[1].row, 2u);
  EXPECT_EQ(f.groups[1].tiles[1].tab, 5u);
}

TEST(Dividers, StripsBetweenTilesRowsAndBesideColumns) {
  Fixture f;
  f.deck.columns = {{8, 1.0f, Side::Left}, {9, 1.0f, Side::Right}};
  f.relayout();
  const std::vector<Divider> dividers = deck_dividers(f.deck, f.tiles, f.groups);
  int cells = 0, rows = 0, columns = 0;
  for (const Divider& d : dividers) {
    const Rect& r = d.rect;
    switch (d.kind) {
      case DividerKind::Cell: {
        ++cells;
        // The strip is exactly the gap between the left tile and its neighbour.
        EXPECT_FLOAT_EQ(r.right - r.left, tile_gap);
        break;
      }
      case DividerKind::Row:
        ++rows;
        EXPECT_EQ(d.row, 0u);
        EXPECT_FLOAT_EQ(r.bottom - r.top, tile_gap);
        break;
      case DividerKind::Column:
        ++columns;
        EXPECT_FLOAT_EQ(r.right - r.left, tile_gap);
        break;
    }
  }
  EXPECT_EQ(cells, 3);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(columns, 2);
  // The left column's strip starts at its right edge; the right one's ends at its left edge.
  const Tile& left_tile = f.tiles.front();
  const Tile& right_tile = f.tiles.back();
  EXPECT_EQ(dividers[dividers.size() - 2].rect.left, left_tile.rect.right);
  EXPECT_EQ(dividers.back().rect.right, right_tile.rect.left);
}

TEST(Dividers, DraggingMovesWeightInProportionAndStaysClamped) {
  Fixture f;
  const std::vector<Divider> dividers = deck_dividers(f.deck, f.tiles, f.groups);
  const Divider& between_1_2 = dividers[0];
  ASSERT_EQ(between_1_2.tab, 1u);
  // The cells share the row's 339 points less two gaps, 313, for a weight
  // sum of 3: a sixth of that is half a unit.
  const std::optional<float> change = divider_change(f.deck, f.groups, between_1_2, 313.0f / 6.0f, f.body);
  ASSERT_TRUE(change);
  EXPECT_FLOAT_EQ(*change, 0.5f);
  EXPECT_EQ(divider_change(f.deck, f.groups, between_1_2, 0.0f, f.body), std::nullopt);
  EXPECT_EQ(divider_change(f.deck, f.groups, between_1_2, std::numeric_limits<float>::quiet_NaN(), f.body),
            std::nullopt);

  // However far the pointer goes, neither neighbour drops below 0.05.
  for (float dx : {1e4f, -1e4f, 3e38f}) {
    Fixture g;
    const auto c = divider_change(g.deck, g.groups, deck_dividers(g.deck, g.tiles, g.groups)[0], dx, g.body);
    ASSERT_TRUE(c);
    apply_divider_changes(g.deck, std::vector<DividerChange>{{deck_dividers(g.deck, g.tiles, g.groups)[0], *c}});
    EXPECT_GE(g.deck.rows[0].cells[0].weight, 0.05f);
    EXPECT_GE(g.deck.rows[0].cells[1].weight, 0.05f);
    EXPECT_FLOAT_EQ(g.deck.rows[0].cells[0].weight + g.deck.rows[0].cells[1].weight, 2.0f);
  }

  // A row border: the rows share 200 of the body's 213 points for a total
  // row weight of 2.
  const Divider& row_border = dividers[3];
  ASSERT_EQ(row_border.kind, DividerKind::Row);
  const auto dy = divider_change(f.deck, f.groups, row_border, 100.0f, f.body);
  ASSERT_TRUE(dy);
  EXPECT_FLOAT_EQ(*dy, 1.0f);
  apply_divider_changes(f.deck, std::vector<DividerChange>{{row_border, 0.5f}});
  EXPECT_FLOAT_EQ(f.deck.rows[0].weight, 1.5f);
  EXPECT_FLOAT_EQ(f.deck.rows[1].weight, 0.5f);
}

TEST(Dividers, PullingARightColumnBorderInwardWidensIt) {
  Fixture f;
  f.deck.columns = {{9, 1.0f, Side::Right}};
  f.deck.body_weight = 2.0f;
  f.relayout();
  const Divider column = deck_dividers(f.deck, f.tiles, f.groups).back();
  ASSERT_EQ(column.kind, DividerKind::Column);
  const auto change = divider_change(f.deck, f.groups, column, -33.9f, f.body);
  ASSERT_TRUE(change);
  // The column and the body share 339 points less one gap.
  EXPECT_FLOAT_EQ(*change, 33.9f / 326.0f * 3.0f);
  apply_divider_changes(f.deck, std::vector<DividerChange>{{column, *change}});
  EXPECT_GT(f.deck.columns[0].weight, 1.0f);
  EXPECT_FLOAT_EQ(f.deck.columns[0].weight + f.deck.body_weight, 3.0f);
}

TEST(ColumnTotal, FloorsEachShare) {
  Deck deck;
  deck.columns = {{1, 0.0f, Side::Left}, {2, std::numeric_limits<float>::quiet_NaN(), Side::Right}};
  EXPECT_FLOAT_EQ(column_total(deck), 0.1f);  // no body: it does not count
  deck.rows = {row({3})};
  deck.body_weight = -1.0f;
  EXPECT_FLOAT_EQ(column_total(deck), 0.15f);
}

TEST(ResizeDrag, CellsWidenAndRowsGrowColumnsFollow) {
  Fixture f;
  apply_resize_drag(f.deck, f.tiles, f.groups, 1, 313.0f / 6.0f, 50.0f);
  EXPECT_FLOAT_EQ(f.deck.rows[0].cells[0].weight, 1.5f);
  EXPECT_FLOAT_EQ(f.deck.rows[0].cells[1].weight, 0.5f);
  // Rows sharing 200 points for a total of 2: 50 points is a quarter of it.
  EXPECT_FLOAT_EQ(f.deck.rows[0].weight, 1.5f);
  EXPECT_FLOAT_EQ(f.deck.rows[1].weight, 0.5f);

  Fixture c;
  c.deck.columns = {{9, 1.0f, Side::Right}};
  c.relayout();
  apply_resize_drag(c.deck, c.tiles, c.groups, 9, -20.0f, 0.0f);
  EXPECT_GT(c.deck.columns[0].weight, 1.0f);
  const Deck before = c.deck;
  apply_resize_drag(c.deck, c.tiles, c.groups, 9, 0.0f, 30.0f);  // columns have no height to trade
  apply_resize_drag(c.deck, c.tiles, c.groups, 77, 10.0f, 10.0f);
  EXPECT_EQ(c.deck, before);
}

// A Ctrl-drag moves the tile's right and bottom borders with the pointer,
// the neighbour beyond each border giving way. A border that is the deck's
// own edge (the last cell's right, the last row's bottom) cannot follow, and
// the tile's other borders never move against the pointer instead.
TEST(ResizeDrag, BordersFollowThePointerAndTheDecksEdgeStays) {
  struct Case {
    const char* name;
    TabId tab;
    float dx, dy;
    float right, bottom;  // how far those borders should go; left and top stay
  };
  const Case cases[] = {
      {"first cell, right and down", 1, 30.0f, 20.0f, 30.0f, 20.0f},
      {"middle cell, left and up", 2, -30.0f, -20.0f, -30.0f, -20.0f},
      {"last cell of a row: only its row's bottom", 3, 30.0f, 20.0f, 0.0f, 20.0f},
      {"last cell pulled left", 3, -30.0f, 0.0f, 0.0f, 0.0f},
      {"first cell of the last row: only its width", 4, 30.0f, 20.0f, 30.0f, 0.0f},
      {"last cell of the last row: nothing", 5, 30.0f, -20.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Rect before = std::find_if(f.tiles.begin(), f.tiles.end(), [&](const Tile& t) { return t.tab == c.tab; })->rect;
    apply_resize_drag(f.deck, f.tiles, f.groups, c.tab, c.dx, c.dy);
    f.relayout();
    const Rect after = std::find_if(f.tiles.begin(), f.tiles.end(), [&](const Tile& t) { return t.tab == c.tab; })->rect;
    EXPECT_FLOAT_EQ(after.left, before.left);
    EXPECT_FLOAT_EQ(after.top, before.top);
    EXPECT_NEAR(after.right - before.right, c.right, 0.01f);
    EXPECT_NEAR(after.bottom - before.bottom, c.bottom, 0.01f);
  }
}

// Every way of dragging a border, over decks of 2 and 3 cells in a row, 2
// and 3 rows, and a column on either side of the body, with uneven weights:
// after the drag and a fresh layout the border has moved by exactly the
// pointer's move. The gaps between tiles take no share of the weights, so a
// drag measured against the length with them would fall short.
TEST(ExactDrags, TheBorderMovesAsFarAsThePointer) {
  enum class Edge { Right, Bottom, Left };
  enum class Way { Divider, CtrlDrag };
  const Rect area{20, 40, 1020, 640};
  auto deck_of = [](std::vector<DeckRow> rows, std::vector<DeckColumn> columns = {}, float body_weight = 2.0f) {
    Deck d;
    d.rows = std::move(rows);
    d.columns = std::move(columns);
    d.body_weight = body_weight;
    return d;
  };
  auto weighted = [](std::initializer_list<std::pair<TabId, float>> cells, float weight = 1.0f) {
    DeckRow r;
    r.weight = weight;
    for (const auto& [tab, w] : cells) r.cells.push_back({tab, w});
    return r;
  };
  struct Case {
    const char* name;
    Deck deck;
    TabId tab;  // the tile whose border is dragged
    Edge edge;
    float move;
  };
  const Case cases[] = {
      {"two cells", deck_of({row({1, 2})}), 1, Edge::Right, 150.0f},
      {"three cells, the middle border left", deck_of({weighted({{1, 1.5f}, {2, 0.7f}, {3, 1.0f}})}), 2, Edge::Right,
       -150.0f},
      {"three cells, the first border right", deck_of({row({1, 2, 3})}), 1, Edge::Right, 150.0f},
      {"two rows", deck_of({row({1}), row({2, 3})}), 1, Edge::Bottom, 104.0f},
      {"three rows, the lower border up", deck_of({row({1}), row({2}, 0.6f), row({3}, 1.8f)}), 2, Edge::Bottom,
       -90.0f},
      {"a left column beside the body", deck_of({row({1, 2})}, {{9, 1.0f, Side::Left}}), 9, Edge::Right, 150.0f},
      {"a right column beside the body", deck_of({row({1, 2})}, {{9, 0.8f, Side::Right}}), 9, Edge::Left, -150.0f},
      {"a left column with a right one too", deck_of({row({1})}, {{8, 1.0f, Side::Left}, {9, 1.0f, Side::Right}}, 1.5f),
       8, Edge::Right, 80.0f},
  };
  auto rect_of = [](std::span<const Tile> tiles, TabId tab) {
    return std::find_if(tiles.begin(), tiles.end(), [&](const Tile& t) { return t.tab == tab; })->rect;
  };
  auto edge_of = [](const Rect& r, Edge e) { return e == Edge::Right ? r.right : e == Edge::Bottom ? r.bottom : r.left; };
  for (const Case& c : cases) {
    for (Way way : {Way::Divider, Way::CtrlDrag}) {
      SCOPED_TRACE(std::string(c.name) + (way == Way::Divider ? ", by its divider" : ", by a Ctrl-drag"));
      Deck deck = c.deck;
      const std::vector<Tile> tiles = deck_layout(deck, area);
      const std::vector<RowGroup> groups = row_groups(deck, tiles);
      const float before = edge_of(rect_of(tiles, c.tab), c.edge);
      const bool vertical = c.edge == Edge::Bottom;
      if (way == Way::Divider) {
        const bool column = deck_place_of(deck, c.tab) && std::holds_alternative<ColumnPlace>(*deck_place_of(deck, c.tab));
        const std::vector<Divider> dividers = deck_dividers(deck, tiles, groups);
        const auto divider = std::find_if(dividers.begin(), dividers.end(), [&](const Divider& d) {
          if (column) return d.kind == DividerKind::Column && d.tab == c.tab;
          if (vertical) return d.kind == DividerKind::Row && d.rect.top == before;
          return d.kind == DividerKind::Cell && d.tab == c.tab;
        });
        ASSERT_NE(divider, dividers.end());
        const std::optional<float> change = divider_change(deck, groups, *divider, c.move, area);
        ASSERT_TRUE(change);
        apply_divider_changes(deck, std::vector<DividerChange>{{*divider, *change}});
      } else {
        apply_resize_drag(deck, tiles, groups, c.tab, vertical ? 0.0f : c.move, vertical ? c.move : 0.0f);
      }
      const float after = edge_of(rect_of(deck_layout(deck, area), c.tab), c.edge);
      EXPECT_NEAR(after - before, c.move, 0.01f);
    }
  }
}

TEST(DropTarget, ThirdsGapsAndEdges) {
  Fixture f;  // row 0 tiles x: [0,104.33] [117.33,221.67] [234.67,339]; rows y: [0,100] [113,213]
  struct Case {
    const char* name;
    TabId dragged;
    float x, y;
    std::optional<DeckDrop> want;
  };
  const Case cases[] = {
      {"middle third swaps", 4, 170, 50, DropSwap{2}},
      {"left third inserts before", 4, 120, 50, DropInto{0, 1}},
      {"right third inserts after", 4, 220, 50, DropInto{0, 2}},
      {"in the gap: nearest tile", 4, 110, 50, DropInto{0, 1}},
      {"over itself", 2, 170, 50, std::nullopt},
      {"gap between rows", 1, 50, 106, DropNewRow{1}},
      {"below the last row", 1, 50, 250, DropNewRow{DropNewRow::after_last}},
      {"above the first row", 1, 50, -5, DropNewRow{0}},
      {"second row, left third", 1, 10, 150, DropInto{1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(deck_drop_target(f.groups, c.dragged, c.x, c.y), c.want) << c.name;
  EXPECT_EQ(deck_drop_target({}, 1, 0, 0), std::nullopt);
}

TEST(DropApply, MovesAndNoOps) {
  struct Case {
    const char* name;
    TabId dragged;
    DeckDrop drop;
    bool changed;
    Shape want;
  };
  const Case cases[] = {
      {"swap", 1, DropSwap{5}, true, {{5, 2, 3}, {4, 1}}},
      {"into its own place", 2, DropInto{0, 1}, false, {{1, 2, 3}, {4, 5}}},
      {"into the place after it", 2, DropInto{0, 2}, false, {{1, 2, 3}, {4, 5}}},
      {"further right in its row", 1, DropInto{0, 3}, true, {{2, 3, 1}, {4, 5}}},
      {"left in its row", 3, DropInto{0, 0}, true, {{3, 1, 2}, {4, 5}}},
      {"into another row", 2, DropInto{1, 1}, true, {{1, 3}, {4, 2, 5}}},
      {"index beyond the row", 2, DropInto{1, 9}, true, {{1, 3}, {4, 5, 2}}},
      {"row that is gone", 2, DropInto{5, 0}, false, {{1, 2, 3}, {4, 5}}},
      {"new row on top", 5, DropNewRow{0}, true, {{5}, {1, 2, 3}, {4}}},
      {"new last row", 1, DropNewRow{DropNewRow::after_last}, true, {{2, 3}, {4, 5}, {1}}},
      {"tray tile", 7, DropInto{0, 0}, false, {{1, 2, 3}, {4, 5}}},
  };
  for (const Case& c : cases) {
    Deck deck;
    deck.rows = {row({1, 2, 3}), row({4, 5})};
    deck.minimized = {{7, Origin{OriginCell{}}}};
    EXPECT_EQ(apply_deck_drop(deck, c.dragged, c.drop), c.changed) << c.name;
    EXPECT_EQ(shape(deck), c.want) << c.name;
  }
}

TEST(DropApply, OnlyCellOfARowAndColumns) {
  Deck deck;
  deck.rows = {row({1, 2}), row({3}), row({4})};
  for (std::size_t at : {1u, 2u}) {  // just above or below its own row: nothing
    EXPECT_FALSE(apply_deck_drop(deck, 3, DropNewRow{at}));
  }
  EXPECT_TRUE(apply_deck_drop(deck, 3, DropNewRow{0}));
  EXPECT_EQ(shape(deck), (Shape{{3}, {1, 2}, {4}}));
  EXPECT_EQ(deck.rows[0].weight, 1.0f);

  deck.columns = {{9, 2.5f, Side::Left}, {8, 2.5f, Side::Right}};
  ASSERT_TRUE(apply_deck_drop(deck, 9, DropInto{1, 1}));
  EXPECT_EQ(shape(deck), (Shape{{3}, {1, 9, 2}, {4}}));
  EXPECT_EQ(deck.rows[1].cells[1].weight, 1.0f);  // a column becomes a cell of weight 1
  ASSERT_TRUE(apply_deck_drop(deck, 8, DropNewRow{DropNewRow::after_last}));
  EXPECT_EQ(shape(deck), (Shape{{3}, {1, 9, 2}, {4}, {8}}));
  EXPECT_TRUE(deck.columns.empty());
}

TEST(DropText, DebugForms) {
  EXPECT_EQ(drop_text(DropSwap{7}), "Swap(7)");
  EXPECT_EQ(drop_text(DropInto{1, 2}), "Into { row: 1, index: 2 }");
  EXPECT_EQ(drop_text(DropNewRow{0}), "NewRow { at: 0 }");
}

TEST(FinishMove, ClicksColumnsAndDrops) {
  // A press and release under six points apart is a click.
  Fixture g;
  EXPECT_FALSE(finish_move(g.deck, g.body, 1, std::array<float, 2>{50, 50}, {53, 54}));
  EXPECT_EQ(shape(g.deck), (Shape{{1, 2, 3}, {4, 5}}));

  Fixture h;
  ASSERT_TRUE(finish_move(h.deck, h.body, 1, std::array<float, 2>{50, 50}, {50, 250}));
  EXPECT_EQ(shape(h.deck), (Shape{{2, 3}, {4, 5}, {1}}));

  Fixture c;
  c.deck.columns = {{9, 1.0f, Side::Right}};
  c.relayout();
  const Rect column = c.tiles.back().rect;
  ASSERT_TRUE(finish_move(c.deck, c.body, 4, std::nullopt, {column.left + 1, column.top + 1}));
  EXPECT_EQ(c.deck.columns[0].tab, 4u);
  EXPECT_EQ(shape(c.deck), (Shape{{1, 2, 3}, {9, 5}}));
}

// Drops anywhere over a deck with columns, by any tile, never lose or
// duplicate a tile and never leave an empty row.
TEST(FinishMove, RandomDropsKeepEveryTileOnce) {
  std::mt19937 rng(4152);
  std::uniform_real_distribution<float> coord(-20.0f, 620.0f);
  for (int run = 0; run < 200; ++run) {
    std::vector<TabId> ids;
    for (TabId id = 1; id <= 2 + static_cast<TabId>(run % 7); ++id) ids.push_back(id);
    Deck deck = deck_from_preset(static_cast<DeckPreset>(run % 3), ids);
    if (run % 2 == 0) deck_toggle_column(deck, ids.back());
    if (run % 4 == 0) deck_toggle_column(deck, ids.front());
    const Rect body{0, 0, 600, 400};
    for (int step = 0; step < 20; ++step) {
      const TabId dragged = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
      finish_move(deck, body, dragged, std::nullopt, {coord(rng), coord(rng)});
      std::vector<TabId> placed = deck_all_ids(deck);
      std::sort(placed.begin(), placed.end());
      ASSERT_EQ(placed, ids) << "run " << run << " step " << step;
      for (const DeckRow& r : deck.rows) ASSERT_FALSE(r.cells.empty());
    }
  }
}

}  // namespace
}  // namespace tolvane::deck
