// The deck's settling before a frame is drawn: dealing an empty deck,
// reconciling with the tabs, the zoom on a tab that is gone or minimized,
// the active tile fetched from the tray, and the tray strip's room.
#include "deck_frame.hpp"

#include <gtest/gtest.h>

namespace tolvane::deck {
namespace {

const Rect area{0, 0, 800, 600};

TEST(DeckFramePlan, DealsAnEmptyDeckFromThePreset) {
  Deck deck;
  std::optional<TabId> zoomed;
  const std::vector<TabId> tabs{1, 2, 3};
  const DeckFramePlan plan = deck_frame_plan(deck, zoomed, tabs, 0, DeckPreset::Focus, area);
  ASSERT_EQ(deck.rows.size(), 2u);
  EXPECT_EQ(deck.rows[0].weight, 1.6f);
  EXPECT_EQ(plan.tiles.size(), 3u);
  EXPECT_FALSE(plan.tray_shown);
  EXPECT_EQ(plan.body, area);
  EXPECT_FALSE(plan.save);
}

TEST(DeckFramePlan, ReconcilesAndKeepsTheTrayStrip) {
  Deck deck;
  deck.rows = {DeckRow{{{1, 1.0f}, {2, 1.0f}}, 1.0f}};
  deck.minimized = {{3, Origin{OriginCell{0, 2, 1, 1, false}}}};
  std::optional<TabId> zoomed;
  const std::vector<TabId> tabs{1, 2, 3, 4};  // 4 is new
  const DeckFramePlan plan = deck_frame_plan(deck, zoomed, tabs, 0, DeckPreset::Ops, area);
  EXPECT_EQ(deck_all_ids(deck), (std::vector<TabId>{1, 2, 4}));
  EXPECT_TRUE(plan.tray_shown);
  EXPECT_FLOAT_EQ(plan.body.bottom, 600.0f - 30.5f);
  for (const Tile& t : plan.tiles) EXPECT_LE(t.rect.bottom, plan.body.bottom);

  // The active tab sitting in the tray comes back, and that is worth saving.
  const DeckFramePlan again = deck_frame_plan(deck, zoomed, tabs, 2, DeckPreset::Ops, area);
  EXPECT_TRUE(again.save);
  EXPECT_TRUE(deck_is_placed(deck, 3));
  EXPECT_FALSE(again.tray_shown);
  EXPECT_EQ(again.body, area);
}

TEST(DeckFramePlan, ZoomFillsTheBodyAndDropsWhenItCannotShow) {
  Deck deck;
  deck.rows = {DeckRow{{{1, 1.0f}, {2, 1.0f}}, 1.0f}};
  deck.minimized = {{3, Origin{OriginCell{0, 2, 1, 1, false}}}};
  const std::vector<TabId> tabs{1, 2, 3};

  std::optional<TabId> zoomed = 2;
  DeckFramePlan plan = deck_frame_plan(deck, zoomed, tabs, 0, DeckPreset::Ops, area);
  EXPECT_TRUE(plan.zoomed);
  EXPECT_FALSE(plan.tray_shown);  // no strip while zoomed, even with a tray
  EXPECT_EQ(plan.tiles, (std::vector<Tile>{{2, area}}));

  zoomed = 9;  // a tab that is gone
  plan = deck_frame_plan(deck, zoomed, tabs, 0, DeckPreset::Ops, area);
  EXPECT_EQ(zoomed, std::nullopt);
  EXPECT_FALSE(plan.zoomed);

  zoomed = 3;  // a minimized tab
  plan = deck_frame_plan(deck, zoomed, tabs, 0, DeckPreset::Ops, area);
  EXPECT_EQ(zoomed, std::nullopt);
  EXPECT_EQ(plan.tiles.size(), 2u);
}

}  // namespace
}  // namespace tolvane::deck
