// The deck through session.json: saving keeps only saved tabs' tiles and
// re-counts tray origins, restoring keeps only tabs that came back, and a
// deck written to the file's text and read back is the deck it was.
#include "deck/deck_snapshot.hpp"

#include <gtest/gtest.h>

namespace tolvane::deck {
namespace {

Deck sample() {
  Deck deck;
  deck.rows = {DeckRow{{{10, 1.5f}, {11, 0.5f}}, 1.2f}, DeckRow{{{12, 1.0f}}, 0.8f}, DeckRow{{{13, 2.0f}}, 1.0f}};
  deck.columns = {{20, 0.7f, Side::Left}, {21, 1.0f, Side::Left}, {22, 1.3f, Side::Right}};
  deck.minimized = {
      {30, Origin{OriginCell{2, 1, 1.0f, 1.0f, false}}},  // beside 13
      {31, Origin{OriginCell{1, 1, 1.0f, 0.8f, false}}},  // beside 12
      {32, Origin{OriginColumn{Side::Left, 2, 0.9f}}},
  };
  deck.body_weight = 2.5f;
  return deck;
}

std::unordered_map<TabId, std::uint64_t> positions(std::initializer_list<TabId> saved) {
  std::unordered_map<TabId, std::uint64_t> out;
  std::uint64_t n = 0;
  for (TabId id : saved) out[id] = n++;
  return out;
}

TEST(DeckSnapshot, RoundTripThroughTheSessionFileText) {
  const Deck deck = sample();
  const std::vector<TabId> order{10, 11, 12, 13, 20, 21, 22, 30, 31, 32};
  std::unordered_map<TabId, std::uint64_t> saved;
  for (std::size_t i = 0; i < order.size(); ++i) saved[order[i]] = i;

  SessionState state;
  state.tabs.resize(order.size());
  state.deck = deck_snapshot(deck, saved);
  ASSERT_TRUE(state.deck);
  std::string text;
  write_session_state(sanitized_for_saving(state), text);
  const auto read = read_session_state(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->deck);

  // The tabs come back with new ids, 100 and up, in file order.
  std::vector<std::optional<TabId>> restored;
  for (std::size_t i = 0; i < order.size(); ++i) restored.push_back(100 + i);
  const std::optional<Deck> back = deck_from_snapshot(*read->deck, restored);
  ASSERT_TRUE(back);
  Deck want = sample();
  for (DeckRow& r : want.rows)
    for (DeckCell& c : r.cells) c.tab = 100 + saved[c.tab];
  for (DeckColumn& c : want.columns) c.tab = 100 + saved[c.tab];
  for (MinimizedTile& m : want.minimized) m.tab = 100 + saved[m.tab];
  EXPECT_EQ(*back, want);
}

TEST(DeckSnapshot, UnsavedTabsLeaveAndOriginsFollow) {
  // 12 (alone in row 1), 11 and the first left column are not saved.
  const auto snapshot = deck_snapshot(sample(), positions({10, 13, 21, 22, 30, 31, 32}));
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->rows.size(), 2u);
  EXPECT_EQ(snapshot->rows[0], (DeckRowSnapshot{1.2f, {{0, 1.5f}}}));
  EXPECT_EQ(snapshot->rows[1], (DeckRowSnapshot{1.0f, {{1, 2.0f}}}));
  EXPECT_EQ(snapshot->columns, (std::vector<DeckColumnSnapshot>{{2, Side::Left, 1.0f}, {3, Side::Right, 1.3f}}));
  ASSERT_EQ(snapshot->minimized.size(), 3u);
  // Beside 13: row 2 becomes row 1 (row 1 kept nothing); index 1 counts one kept cell.
  EXPECT_EQ(snapshot->minimized[0].origin, (Origin{OriginCell{1, 1, 1.0f, 1.0f, false}}));
  // Beside 12, whose row kept nothing: it comes back alone, in a row of its own.
  EXPECT_EQ(snapshot->minimized[1].origin, (Origin{OriginCell{1, 0, 1.0f, 0.8f, true}}));
  // Third left column of which one of the two before it is saved.
  EXPECT_EQ(snapshot->minimized[2].origin, (Origin{OriginColumn{Side::Left, 1, 0.9f}}));
  EXPECT_EQ(snapshot->body_weight, 2.5f);

  // Restoring it and bringing 31 back puts it between the two rows.
  std::vector<std::optional<TabId>> restored{1, 2, 3, 4, 5, 6, 7};
  std::optional<Deck> deck = deck_from_snapshot(*snapshot, restored);
  ASSERT_TRUE(deck);
  ASSERT_TRUE(deck_restore(*deck, 6));
  ASSERT_EQ(deck->rows.size(), 3u);
  EXPECT_EQ(deck->rows[1].cells, (std::vector<DeckCell>{{6, 1.0f}}));
  EXPECT_EQ(deck->rows[1].weight, 0.8f);
}

TEST(DeckSnapshot, NothingLeftGivesNone) {
  EXPECT_EQ(deck_snapshot(sample(), positions({99})), std::nullopt);
  EXPECT_EQ(deck_snapshot(Deck{}, positions({10})), std::nullopt);

  DeckSnapshot snapshot;
  snapshot.rows = {DeckRowSnapshot{1.0f, {{0, 1.0f}, {5, 1.0f}}}};
  EXPECT_EQ(deck_from_snapshot(snapshot, std::vector<std::optional<TabId>>{std::nullopt}), std::nullopt);

  // Positions beyond the restored list did not come back; a missing body weight is 2.
  const auto deck = deck_from_snapshot(snapshot, std::vector<std::optional<TabId>>{7});
  ASSERT_TRUE(deck);
  EXPECT_EQ(deck->rows[0].cells, (std::vector<DeckCell>{{7, 1.0f}}));
  EXPECT_EQ(deck->body_weight, 2.0f);
}

}  // namespace
}  // namespace tolvane::deck
