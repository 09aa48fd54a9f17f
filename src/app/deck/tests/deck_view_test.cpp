// The deck drawn by the real toolkit without a window: the layout built for
// the open tabs, the tray's strip, clicks that focus a tile, the header's
// buttons and the tray's chips; and the texts of tile headers and chips.
#include "app/deck/deck_view.hpp"

#include "app/deck/deck_actions.hpp"
#include "app/deck/deck_tray.hpp"
#include "app/window/look.hpp"
#include "daemon/daemon_state.hpp"
#include "viewer/viewer_state.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <imgui.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

class HeadlessFrame : public Frame {};

Tab plain_tab(std::uint64_t id, std::string title) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  tab.title = std::move(title);
  tab.last_output = Clock::now();
  return tab;
}

class DeckView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme_visuals();
    refresh_fonts();
  }
  static void TearDownTestSuite() { ImGui::DestroyContext(); }

  void SetUp() override {
    for (std::uint64_t id = 1; id <= 3; ++id) app.tabs.push_back(plain_tab(id, "t" + std::to_string(id)));
    app.next_tab_id = 4;
    app.active = 0;
  }

  // One frame with the pointer at (x, y), the primary button as given.
  void frame(float x = -1.0f, float y = -1.0f, bool down = false, bool shift = false) {
    std::vector<InputEvent> events;
    // The same pointer as the window's own events, which the deck follows.
    if (x >= 0) events.push_back(PointerMovedEvent{x, y});
    if (down != down_)
      events.push_back(PointerButtonEvent{x, y, PointerButton::Primary, down, Modifiers{.shift = shift}});
    frame_of(x, y, down, std::move(events), shift);
  }
  // One frame where the toolkit reads the pointer at (x, y) and the button
  // as given, after the window reported `events` in this order.
  void frame_of(float x, float y, bool down, std::vector<InputEvent> events, bool shift = false, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyShift = shift;
    io.KeyCtrl = ctrl;
    io.DisplaySize = ImVec2(1200, 700);
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    HeadlessFrame f;
    f.input.events = std::move(events);
    down_ = down;
    deck_panel(app, f, 0.0f, 0.0f, true);
    if (above) above();
    ImGui::EndFrame();
  }
  void click(float x, float y) {
    frame(x, y);
    frame(x, y, true);
    frame(x, y);
  }
  deck::Rect tile_rect(std::uint64_t id) {
    for (const deck::Tile& tile : deck::deck_layout(app.deck.layout, app.deck.body_rect))
      if (tile.tab == id) return tile.rect;
    ADD_FAILURE() << "no tile for " << id;
    return {};
  }
  // The centre of header button i (1 = close, 2 zoom, 3 column, 4 minimize).
  static std::pair<float, float> button(const deck::Rect& r, int i) {
    return {r.right - 32.0f - 21.0f * static_cast<float>(i) + 9.0f, r.top};
  }

  bool down_ = false;
  std::function<void()> above;  // drawn over the deck each frame
  testkit::TempDir home_;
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
  EXPECT_GT(tile_rect(1).right, first.right + 40.0f);
}

// A busy machine may hand the deck a press on the gap and the first move
// away from it in one frame; the toolkit then sees the button go down
// beside the strip, yet the gap must follow the pointer all the same.
TEST_F(DeckView, APressOnTheGapAndAMoveInOneFrameStillDragsTheGap) {
  frame();
  const deck::Rect first = tile_rect(1), second = tile_rect(2);
  const float y = (first.top + first.bottom) / 2;
  for (const float moved : {40.0f, -40.0f}) {
    const deck::Rect had = tile_rect(1);
    const float at = (tile_rect(1).right + tile_rect(2).left) / 2;
    frame(at, y);
    frame_of(at + moved, y, true,
             {PointerButtonEvent{at, y, PointerButton::Primary, true, {}}, PointerMovedEvent{at + moved, y}});
    frame(at + moved, y);
    EXPECT_NEAR(tile_rect(1).right, had.right + moved, 0.5f) << "moved by " << moved;
    EXPECT_NEAR(tile_rect(2).left, had.right + moved + (second.left - first.right), 0.5f);
  }
  EXPECT_FALSE(app.deck.divider_grab) << "the release ended the drag";

  // Press, moves and release all in one frame.
  const float at = (tile_rect(1).right + tile_rect(2).left) / 2;
  const float right = tile_rect(1).right;
  frame(at, y);
  frame_of(at + 25.0f, y, false,
           {PointerButtonEvent{at, y, PointerButton::Primary, true, {}}, PointerMovedEvent{at + 10.0f, y},
            PointerMovedEvent{at + 25.0f, y}, PointerButtonEvent{at + 25.0f, y, PointerButton::Primary, false, {}}});
  frame(at + 25.0f, y);
  EXPECT_NEAR(tile_rect(1).right, right + 25.0f, 0.5f);
  EXPECT_FALSE(app.deck.divider_grab);
  EXPECT_NEAR(tile_rect(1).right, first.right + 25.0f, 0.5f) << "every drag kept";
}

// A window of the toolkit over the gap keeps a press on it from the deck.
TEST_F(DeckView, APressOnAWindowAboveTheGapDragsNothing) {
  frame();
  const deck::Rect first = tile_rect(1), second = tile_rect(2);
  const float gap_x = (first.right + second.left) / 2, y = (first.top + first.bottom) / 2;
  above = [&] {
    ImGui::SetNextWindowPos(ImVec2(gap_x - 60.0f, y - 60.0f));
    ImGui::SetNextWindowSize(ImVec2(120.0f, 120.0f));
    ImGui::Begin("over the gap", nullptr, ImGuiWindowFlags_NoMove);
    ImGui::End();
  };
  frame();
  frame(gap_x, y);
  frame(gap_x, y, true);
  frame(gap_x + 40.0f, y, true);
  frame(gap_x + 40.0f, y);
  EXPECT_FLOAT_EQ(tile_rect(1).right, first.right);
  EXPECT_FALSE(app.deck.divider_grab);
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
  frame(mx + 3.0f, y, false, true);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{3, 2, 1}));
  EXPECT_EQ(app.tabs[app.active].id, 2u);
}

// As with the gaps, a press inside a tile and the first move may reach the
// deck in one frame; the gesture starts from the press all the same.
TEST_F(DeckView, AModifiedPressInATileAndAMoveInOneFrameStartTheGesture) {
  frame();
  const deck::Rect first = tile_rect(1), second = tile_rect(2);
  const float x = (first.left + first.right) / 2, y = (first.top + first.bottom) / 2;
  const Modifiers ctrl{.ctrl = true}, shift{.shift = true};

  // Ctrl: the tile's right border follows the pointer by 40.
  frame(x, y);
  frame_of(x + 40.0f, y, true,
           {PointerButtonEvent{x, y, PointerButton::Primary, true, ctrl}, PointerMovedEvent{x + 40.0f, y}}, false,
           true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::Resize);
  EXPECT_NEAR(tile_rect(1).right, first.right + 40.0f, 0.5f);
  EXPECT_NEAR(tile_rect(2).left, second.left + 40.0f, 0.5f);
  frame_of(x + 40.0f, y, false, {PointerButtonEvent{x + 40.0f, y, PointerButton::Primary, false, ctrl}}, false,
           true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::None);
  EXPECT_NEAR(tile_rect(1).right, first.right + 40.0f, 0.5f) << "the release keeps the size";

  // Shift: a move starts.
  frame(x, y);
  frame_of(x + 40.0f, y, true,
           {PointerButtonEvent{x, y, PointerButton::Primary, true, shift}, PointerMovedEvent{x + 40.0f, y}}, true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::Move);
  EXPECT_EQ(app.deck.drag.tab, 1u);

  // A release the window never saw ends the move where nothing lands.
  frame_of(x + 40.0f, y, false, {}, true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::None);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{1, 2, 3}));

  // Without the modifier on the press, nothing starts.
  frame(x, y);
  frame_of(x + 40.0f, y, true,
           {PointerButtonEvent{x, y, PointerButton::Primary, true, {}}, PointerMovedEvent{x + 40.0f, y}});
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::None);
  frame(x + 40.0f, y);
}

// A window of the toolkit over a tile keeps a Ctrl press on it.
TEST_F(DeckView, ACtrlPressOnAWindowAboveATileResizesNothing) {
  frame();
  const deck::Rect first = tile_rect(1);
  const float x = (first.left + first.right) / 2, y = (first.top + first.bottom) / 2;
  above = [&] {
    ImGui::SetNextWindowPos(ImVec2(x - 60.0f, y - 60.0f));
    ImGui::SetNextWindowSize(ImVec2(120.0f, 120.0f));
    ImGui::Begin("over the tile", nullptr, ImGuiWindowFlags_NoMove);
    ImGui::End();
  };
  const Modifiers ctrl{.ctrl = true};
  frame();
  frame(x, y);
  frame_of(x + 40.0f, y, true,
           {PointerButtonEvent{x, y, PointerButton::Primary, true, ctrl}, PointerMovedEvent{x + 40.0f, y}}, false,
           true);
  frame_of(x + 40.0f, y, false, {PointerButtonEvent{x + 40.0f, y, PointerButton::Primary, false, ctrl}}, false,
           true);
  EXPECT_EQ(app.deck.drag.kind, deck::DragKind::None);
  EXPECT_FLOAT_EQ(tile_rect(1).right, first.right);
}

TEST_F(DeckView, NarrowTilesShowNoHeaderButtons) {
  app.tabs.clear();
  deck::DeckRow row;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    app.tabs.push_back(plain_tab(id, "t"));
    row.cells.push_back({id, 1.0f});
  }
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
  tab.last_output = now - 15min;
  EXPECT_EQ(tile_marker(tab, now, 15), "★ ");
  EXPECT_EQ(tile_marker(tab, now, 0), "★ ") << "a limit of 0 marks every tile";
  tab.bell_at = now - 200ms;
  EXPECT_EQ(tile_marker(tab, now, 15), "♪ ");
  tab.bell_at = now + 1s;  // in the future: just now
  EXPECT_EQ(tile_marker(tab, now, 15), "♪ ");
  tab.bell_at = now - 450ms;
  EXPECT_EQ(tile_marker(tab, now, 15), "★ ");
  tab.last_output = now + 1h;  // future activity: not idle
  EXPECT_EQ(tile_marker(tab, now, 15), "");
  EXPECT_EQ(tile_marker(tab, now, std::numeric_limits<std::uint64_t>::max()), "");

  EXPECT_EQ(tile_header(2, "★ ", "build", false), "// 2 ★ build");
  EXPECT_EQ(tile_header(2, "", "build", true), "// ⤢ build  ·  Ctrl+Shift+Enter back to the deck");

  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W) · ⌘⇧T brings it back");
  EXPECT_EQ(close_button_tooltip(tab, 0), "close this tab (⌘W)");
  tab.exited = true;
  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W)");
  tab.kind = make_tab_payload<DaemonState>();
  EXPECT_EQ(close_button_tooltip(tab, 5), "close this tab (⌘W) · ⌘E opens it again");
}

TEST(DeckTexts, TrayChipTextIsCutOnCharacters) {
  // One point per byte keeps the arithmetic plain.
  auto bytes = [](std::string_view text) { return static_cast<float>(text.size()); };
  EXPECT_EQ(tray_chip_text("abc", 100.0f, bytes), "▴ abc");
  EXPECT_EQ(tray_chip_text("abcdefgh", 0.0f, bytes), "");
  EXPECT_EQ(tray_chip_text("abcdefgh", 2.0f, bytes), "") << "not even … fits";
  EXPECT_EQ(tray_chip_text("abcdefgh", 3.0f, bytes), "…");
  EXPECT_EQ(tray_chip_text("abcdefgh", 10.0f, bytes), "▴ abc…");
  // "🔔" is four bytes: never cut in half.
  std::string cut = tray_chip_text("🔔🔔🔔🔔", 12.0f, bytes);
  EXPECT_EQ(cut, "▴ 🔔…");
}

}  // namespace
}  // namespace tolvane::app
