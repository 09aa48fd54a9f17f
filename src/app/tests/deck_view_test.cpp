// The deck drawn by the real toolkit without a window: the layout built for
// the open tabs, the tray's strip, clicks that focus a tile, the header's
// buttons and the tray's chips; and the texts of tile headers and chips.
#include "app/deck_view.hpp"

#include "app/deck_actions.hpp"
#include "app/deck_tray.hpp"
#include "app/look.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

// Drives deck_panel through hand-made ImGui frames and checks the App state they leave behind. The
// DeckView tests share one ImGui context, while a fresh App with tabs 1 to 3 and a fresh
// TOLVANE_HOME are made for each test. A test runs frame() first, because that fills in the layout
// and body_rect from which tile_rect() works out where to aim; click() or further frames then act
// on those places. The DeckTexts tests at the end call the text functions directly, without a
// frame.
class HeadlessFrame : public Frame {};

// last_output starts at the present moment, so a new tab does not count as idle; tests of the idle
// marker move it back themselves.
Tab plain_tab(std::uint64_t id, std::string title) {
  Tab tab;
  tab.id = id;
  tab.kind = ViewerState{};
  tab.title = std::move(title);
  tab.last_output = Clock::now();
  return tab;
}

class DeckView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    // Without a file name ImGui neither loads nor saves window settings, so one run cannot
    // influence the next.
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme_visuals();
    refresh_fonts();
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  void SetUp() override {
    // Ids run one ahead of indices: tab 3 is app.tabs[2]. app.active holds an index, app.zoomed an
    // id.
    for (std::uint64_t id = 1; id <= 3; ++id) app.tabs.push_back(plain_tab(id, "t" + std::to_string(id)));
    app.next_tab_id = 4;
    app.active = 0;
  }

  // One frame with the pointer at (x, y), the primary button as given.
  void frame(float x = -1.0f, float y = -1.0f, bool down = false, bool shift = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.DisplaySize = ImVec2(1200, 700);
    io.DeltaTime = 1.0f / 60.0f;
    // ImGui reads -FLT_MAX as "no mouse", so the default arguments give a frame in which nothing
    // is hovered.
    io.MousePos = x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    HeadlessFrame f;
    deck_panel(app, f, 0.0f, 0.0f, true);
    ImGui::EndFrame();
  }
  // ImGui finds presses and releases by comparing a frame's button state with the previous one, so
  // they need frames of their own. The first frame lets the hover settle before the press.
  void click(float x, float y) {
    frame(x, y);
    frame(x, y, true);
    frame(x, y);
  }
  // Recomputes the tiles from the state the last frame left, so call it after frame(). For an id
  // without a tile, such as a minimized tab, it fails the test and returns an empty rectangle.
  deck::Rect tile_rect(std::uint64_t id) {
    for (const deck::Tile& tile : deck::deck_layout(app.deck.layout, app.deck.body_rect))
      if (tile.tab == id) return tile.rect;
    ADD_FAILURE() << "no tile for " << id;
    return {};
  }
  // The centre of header button i (1 = close, 2 zoom, 3 column, 4 minimize).
  static std::pair<float, float> button(const deck::Rect& r, int i) {
    // Buttons are counted from the right, 21 points apart: with r.right at 500, close is aimed at
    // 456 and minimize at 393.
    return {r.right - 32.0f - 21.0f * static_cast<float>(i) + 9.0f, r.top};
  }

  testkit::TempDir home_;
  // Members are built in this order: the directory, then the variable that points to it, then the
  // App, which so finds TOLVANE_HOME already set. They are destroyed in reverse.
  testkit::EnvGuard home_env_{"TOLVANE_HOME", home_.path().string()};
  App app;
};

TEST_F(DeckView, ThreeTabsGetOneRowAndAClickFocusesATile) {
  frame();
  ASSERT_EQ(app.deck.layout.rows.size(), 1u);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{1, 2, 3}));
  EXPECT_EQ(app.deck.rect, app.deck.body_rect) << "no tray: the body is the whole area";
  EXPECT_TRUE(app.tabs[0].focused);

  deck::Rect third = tile_rect(3);
  click((third.left + third.right) / 2, (third.top + third.bottom) / 2);
  EXPECT_EQ(app.active, 2u);
  EXPECT_TRUE(app.tabs[2].focused);
  EXPECT_FALSE(app.tabs[0].focused);
}

TEST_F(DeckView, HeaderButtonsMinimizeAndTheTrayBringsBack) {
  frame();
  deck::Rect second = tile_rect(2);
  auto [mx, my] = button(second, 4);
  click(mx, my);
  EXPECT_TRUE(deck::deck_in_tray(app.deck.layout, 2));
  // One more frame lets deck_panel lay out the body with the chip now in the tray.
  frame();
  EXPECT_FLOAT_EQ(app.deck.body_rect.bottom, app.deck.rect.bottom - tray_reserve) << "the tray takes its strip";

  // The first chip sits right of the "// TRAY" label.
  const float chip_y = app.deck.rect.bottom - 12.0f;
  const float chip_x = app.deck.rect.left + 60.0f;
  click(chip_x, chip_y);
  EXPECT_TRUE(deck::deck_is_placed(app.deck.layout, 2));
  EXPECT_EQ(app.tabs[app.active].id, 2u);
  frame();
  EXPECT_EQ(app.deck.rect, app.deck.body_rect);
}

TEST_F(DeckView, CloseAndZoomButtons) {
  app.settings.reopen_window_min = 5;
  frame();
  deck::Rect first = tile_rect(1);
  auto [zx, zy] = button(first, 2);
  click(zx, zy);
  EXPECT_EQ(app.zoomed, 1u);
  frame();
  // The zoomed tile fills the body, so its buttons are measured from body_rect and not from its
  // place in the row.
  auto [cx, cy] = button(app.deck.body_rect, 1);
  click(cx, cy);
  EXPECT_EQ(app.tabs.size(), 2u);
  EXPECT_EQ(app.closed_tabs.size(), 1u) << "held, it can come back";
  EXPECT_EQ(app.zoomed, std::nullopt);
}

TEST_F(DeckView, ActiveTileLeavesTheTrayAndAGoneZoomIsDropped) {
  frame();
  minimize_tab(app, 3);
  app.active = 2;  // tab 3, made active from elsewhere
  frame();
  EXPECT_TRUE(deck::deck_is_placed(app.deck.layout, 3));
  app.zoomed = 99;
  frame();
  EXPECT_EQ(app.zoomed, std::nullopt);
}

TEST_F(DeckView, DraggingTheGapBetweenTwoTilesMovesWeightBetweenThem) {
  frame();
  // A copy, since the drag changes the weights in place and the old ones are compared below.
  const auto before = app.deck.layout.rows[0].cells;
  const deck::Rect first = tile_rect(1), second = tile_rect(2);
  const float gap_x = (first.right + second.left) / 2, y = (first.top + first.bottom) / 2;
  frame(gap_x, y);
  frame(gap_x, y, true);
  frame(gap_x + 60.0f, y, true);
  frame(gap_x + 60.0f, y);
  const auto& cells = app.deck.layout.rows[0].cells;
  EXPECT_GT(cells[0].weight, before[0].weight);
  EXPECT_LT(cells[1].weight, before[1].weight);
  EXPECT_FLOAT_EQ(cells[0].weight + cells[1].weight, before[0].weight + before[1].weight) << "the pair keeps its sum";
  EXPECT_FLOAT_EQ(cells[2].weight, before[2].weight);
  // The pointer moved 60 points; asking for more than 40 checks that the edge followed without
  // demanding the exact distance.
  EXPECT_GT(tile_rect(1).right, first.right + 40.0f);
}

TEST_F(DeckView, ShiftDragOntoAnotherTilesMiddleTradesPlaces) {
  frame();
  const deck::Rect first = tile_rect(1), third = tile_rect(3);
  const float y = (first.top + first.bottom) / 2;
  const float from = (first.left + first.right) / 2, to = (third.left + third.right) / 2;
  frame(from, y, false, true);
  frame(from, y, true, true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::Move);
  frame(to, y, true, true);
  frame(to, y, false, true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::None);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{3, 2, 1}));
  EXPECT_EQ(app.tabs[app.active].id, 1u) << "the moved tile comes to the front";

  // A Shift-click without a move only focuses.
  const deck::Rect middle = tile_rect(2);
  const float mx = (middle.left + middle.right) / 2;
  frame(mx, y, false, true);
  frame(mx, y, true, true);
  // The release comes 3 points from the press: so small a movement must still count as a click.
  frame(mx + 3.0f, y, false, true);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{3, 2, 1}));
  EXPECT_EQ(app.tabs[app.active].id, 2u);
}

TEST_F(DeckView, NarrowTilesShowNoHeaderButtons) {
  app.tabs.clear();
  deck::DeckRow row;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    app.tabs.push_back(plain_tab(id, "t"));
    row.cells.push_back({id, 1.0f});
  }
  // Set by hand so that the eight tiles share one row: 1200 points leave at most 150 for a tile,
  // below the 170 asserted next.
  app.deck.layout.rows = {row};
  frame();
  deck::Rect narrow = tile_rect(1);
  ASSERT_LT(narrow.right - narrow.left, 170.0f);
  auto [cx, cy] = button(narrow, 1);
  click(cx, cy);
  EXPECT_EQ(app.tabs.size(), 8u) << "no close button on a tile that narrow";
}

TEST(DeckTexts, MarkersAndHeaders) {
  const Instant now = Clock::now();
  Tab tab = plain_tab(1, "build");
  tab.last_output = now - 14min;
  EXPECT_EQ(tile_marker(tab, now, 15), "");
  // Exactly at the limit already counts as idle; one minute less, above, does not.
  tab.last_output = now - 15min;
  EXPECT_EQ(tile_marker(tab, now, 15), "★ ");
  EXPECT_EQ(tile_marker(tab, now, 0), "★ ") << "a limit of 0 marks every tile";
  // A recent bell wins over the idle star. At 450ms, below, it has run out and the star is back.
  tab.bell_at = now - 200ms;
  EXPECT_EQ(tile_marker(tab, now, 15), "🔔 ");
  tab.bell_at = now + 1s;  // in the future: just now
  EXPECT_EQ(tile_marker(tab, now, 15), "🔔 ");
  tab.bell_at = now - 450ms;
  EXPECT_EQ(tile_marker(tab, now, 15), "★ ");
  tab.last_output = now + 1h;  // future activity: not idle
  EXPECT_EQ(tile_marker(tab, now, 15), "");
  EXPECT_EQ(tile_marker(tab, now, std::numeric_limits<std::uint64_t>::max()), "");

  EXPECT_EQ(tile_header(2, "★ ", "build", false), "// 2 ★ build");
  EXPECT_EQ(tile_header(2, "", "build", true), "// ⤢ build  ·  Ctrl+Shift+Enter back to the deck");

  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W) · ⌘⇧T brings it back");
  // With a reopen window of 0 a closed tab is not held, so the tooltip makes no promise to bring
  // it back.
  EXPECT_EQ(close_button_tooltip(tab, 0), "close this tab (⌘W)");
  tab.exited = true;
  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W)");
  tab.kind = DaemonState{};
  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W) · ⌘E opens it again");
}

TEST(DeckTexts, TrayChipTextIsCutOnCharacters) {
  // One point per byte keeps the arithmetic plain.
  auto bytes = [](std::string_view text) { return static_cast<float>(text.size()); };
  EXPECT_EQ(tray_chip_text("abc", 100.0f, bytes), "▴ abc");
  EXPECT_EQ(tray_chip_text("abcdefgh", 0.0f, bytes), "");
  EXPECT_EQ(tray_chip_text("abcdefgh", 2.0f, bytes), "") << "not even … fits";
  EXPECT_EQ(tray_chip_text("abcdefgh", 3.0f, bytes), "…");
  // "▴ " takes 4 bytes and "…" 3, which leaves 3 of the 10 for the title.
  EXPECT_EQ(tray_chip_text("abcdefgh", 10.0f, bytes), "▴ abc…");
  // "🔔" is four bytes: never cut in half.
  std::string cut = tray_chip_text("🔔🔔🔔🔔", 12.0f, bytes);
  // 4 + 4 + 3 makes 11 of 12 bytes; the one left over cannot hold the next bell.
  EXPECT_EQ(cut, "▴ 🔔…");
}

}  // namespace
}  // namespace tolvane::app
