// The tabs sidebar's decisions: the side panel's width and release clamps,
// the fold button's faces, the row's number label and tooltip state line,
// the closed-tab texts, the row order and rows, and the actions carried
// out on a real application record with [app] saved.
#include "app/panels/tabs_sidebar.hpp"

#include "app/deck/deck_actions.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <limits>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
using Kind = FoldOutcome::Kind;

// Runs tables of plain values through the side panel and label functions, then drives the tab list
// on an App that a fixture fills. SidebarApp puts four tabs, a deck and a tray under a temporary
// home. sidebar_order and sidebar_rows_build read that state, and apply_sidebar_outputs changes
// it. Tab ids start at 1 and positions in app.tabs at 0, so tab 3 is app.tabs[2].
TEST(SidePanel, WidthClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  // A live width wins over the fold flag and the setting: folded at 200 with 300 live gives 300.
  // The rows fit a range of 50 to 900 that also keeps 260 of the free width clear: 800 allows 540,
  // while 300 would allow 40 and so gives 50. NaN and infinity end at 50 as well.
  struct Case {
    bool collapsed;
    float setting;
    std::optional<float> live;
    float free;
    float want;
  } cases[] = {
      {false, 200, std::nullopt, 1280, 200},   {true, 200, std::nullopt, 1280, 50},
      {false, 2000, std::nullopt, 1280, 900},  {false, 2000, std::nullopt, 800, 540},
      {false, 200, std::nullopt, 300, 50},     {false, 80, std::nullopt, 1280, 80},
      {true, 200, 300.0f, 1280, 300},          {false, 200, std::nanf(""), 1280, 50},
      {false, inf, std::nullopt, 1280, 50},    {false, 10, std::nullopt, 1280, 50},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(side_panel_width(c.collapsed, c.setting, c.live, c.free), c.want)
        << c.setting << " in " << c.free;
}

TEST(SidePanel, ReleaseClamps) {
  // The cases sit on both sides of two limits. At 110 an open panel still resizes, raised to 120,
  // and at 109.9 it folds; a folded one released at 109.9 yields the empty outcome. A move from
  // 200 to 200.4 is ignored, while 200.5 counts as a resize. A missing or NaN live width changes
  // nothing.
  struct Case {
    std::optional<float> live;
    bool collapsed;
    float setting;
    FoldOutcome want;
  } cases[] = {
      {109.9f, false, 200, {Kind::Fold, 0}},   {110.0f, false, 200, {Kind::Resize, 120}},
      {109.9f, true, 200, {}},                 {300.0f, true, 200, {Kind::Unfold, 300}},
      {200.4f, false, 200, {}},                {200.5f, false, 200, {Kind::Resize, 200.5f}},
      {5000.0f, false, 200, {Kind::Resize, 900}}, {std::nullopt, false, 200, {}},
      {std::nanf(""), false, 200, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_release(c.live, c.collapsed, c.setting), c.want);
}

TEST(SidePanel, FoldButtonFaces) {
  // The arrow points the way the panel's edge will move, so the two sides mirror each other: a
  // folded left panel and an open right one both show "»".
  struct Case {
    bool right, folded;
    std::string_view name, glyph, hint;
  } cases[] = {
      {false, true, "tab list", "»", "open the tab list · or drag its edge"},
      {false, false, "tab list", "«", "fold the tab list down to a rail · or drag its edge narrow"},
      {true, false, "dock", "»", "fold the dock down to a rail · or drag its edge narrow"},
      {true, true, "dock", "«", "open the dock · or drag its edge"},
  };
  for (const Case& c : cases) {
    const FoldButtonFace face = fold_button_face(c.right, c.folded, c.name);
    EXPECT_EQ(face.glyph, c.glyph);
    EXPECT_EQ(face.hint, c.hint);
  }
}

// Sets just the four fields the label and state line cases vary; the rest keep their defaults.
SidebarRow row(std::optional<std::uint64_t> number, bool minimized, bool bell, bool quiet) {
  SidebarRow r;
  r.number = number;
  r.minimized = minimized;
  r.bell = bell;
  r.quiet = quiet;
  return r;
}

TEST(TabsSidebar, NumberLabelsAndStateLines) {
  // Numbers count from 0 and labels from 1, so 8 gives "Alt+9", the last with a shortcut, and 9
  // gives a plain "10". Being minimized outranks a number, and a bell outranks quiet: the row with
  // both says just that it rang.
  struct Case {
    SidebarRow row;
    std::string label;
    std::optional<std::string> state;
  } cases[] = {
      {row(2, false, false, false), "Alt+3", "Alt+3 goes here"},
      {row(8, false, false, false), "Alt+9", "Alt+9 goes here"},
      {row(9, false, false, false), "10", "tile 10"},
      {row(11, false, false, true), "12", "tile 12 · quiet for a while"},
      {row(0, true, false, false), "▴", "in the tray — click to bring it back"},
      {row(std::nullopt, false, false, false), "·", std::nullopt},
      {row(std::nullopt, false, true, true), "·", "rang its bell"},
      {row(1, false, true, false), "Alt+2", "Alt+2 goes here · rang its bell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tab_number_label(c.row), c.label);
    EXPECT_EQ(tab_row_state_line(c.row), c.state) << c.label;
  }
}

TEST(TabsSidebar, ClosedTabTexts) {
  EXPECT_EQ(closed_menu_label("build log", 5), "↺ build log  · 5 min left");
  // The count 1 stands for less than a full minute, so it gets its own wording, and 0 means the
  // time is up.
  struct Case {
    std::uint64_t minutes;
    std::string text;
  } cases[] = {{0, "closing now"}, {1, "under a minute left to bring it back"}, {2, "2 min left to bring it back"}};
  for (const Case& c : cases) EXPECT_EQ(closed_time_text(c.minutes), c.text);
  EXPECT_EQ(tab_count_label(1), "// 1 tab");
  EXPECT_EQ(tab_count_label(12), "// 12 tabs");
  EXPECT_EQ(closed_rail_hint(1), "1 closed tab can come back — click to pick it");
  EXPECT_EQ(closed_rail_hint(3), "3 closed tabs can come back — click to pick one");
}

class FrameStub : public Frame {};

// A viewer payload gives the tab a valid kind without the test starting a shell.
Tab plain_tab(std::uint64_t id, std::string title) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  tab.title = std::move(title);
  return tab;
}

class SidebarApp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_shell_override("");
    app.settings.reopen_window_min = 5;
    app.settings.idle_after_min = 15;
    const Instant now = Clock::now();
    for (std::uint64_t id : {1, 2, 3, 4}) {
      app.tabs.push_back(plain_tab(id, "tab " + std::to_string(id)));
      app.tabs.back().last_output = now;
    }
    // Must lie past the ids 1 to 4 used above, or a new tab could share an id with one of them.
    app.next_tab_id = 5;
    // Tiles 3 and 1 on the deck, 2 in the tray, 4 nowhere.
    app.deck.layout.rows.push_back(deck::DeckRow{{deck::DeckCell{3, 1.0f}, deck::DeckCell{1, 1.0f}}, 1.0f});
    app.deck.layout.minimized.push_back(deck::MinimizedTile{2});
    app.active = 0;  // tab 1
  }
  testkit::TempDir home_;
  // Declared after home_, whose path it reads, and before app, so the variable is set while App is
  // constructed and is restored before the directory goes away.
  testkit::EnvGuard home_env_{"TOLVANE_HOME", home_.path().string()};
  App app;
};

TEST_F(SidebarApp, OrderAndRows) {
  // The deck's cells come first in their own order, then the tray, then tabs that are in neither.
  const std::vector<std::uint64_t> order = sidebar_order(app);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 2, 4}));
  FrameStub frame;
  // Ages are taken from frame.now and not a fresh clock reading, so the bell is exactly 200 ms old
  // and the repaint time below can be compared for equality.
  app.tabs[2].bell_at = frame.now - 200ms;  // tab 3
  // Twenty minutes without output is past the idle_after_min of 15, which makes this row quiet.
  app.tabs[3].last_output = frame.now - 20min;  // tab 4
  const std::vector<std::uint64_t> ids{3, 99, 1, 2, 4};
  const std::vector<SidebarRow> rows = sidebar_rows_build(ids, app, frame);
  ASSERT_EQ(rows.size(), 4u);  // 99 names no tab
  EXPECT_EQ(rows[0].id, 3u);
  EXPECT_EQ(rows[0].number, 0u);
  EXPECT_TRUE(rows[0].bell);
  ASSERT_TRUE(frame.repaint_after());
  EXPECT_EQ(*frame.repaint_after(), Clock::duration(250ms));
  EXPECT_TRUE(rows[1].active && rows[1].current);
  EXPECT_EQ(rows[1].number, 1u);
  EXPECT_TRUE(rows[2].minimized);
  EXPECT_EQ(rows[2].number, std::nullopt);
  EXPECT_TRUE(rows[3].quiet);
  // Focus in the command bar takes "current" from the row but leaves "active", so the two flags
  // must stay separate.
  app.command_bar_focused = true;
  const std::vector<SidebarRow> again = sidebar_rows_build(ids, app, frame);
  EXPECT_TRUE(again[1].active);
  EXPECT_FALSE(again[1].current);
}

TEST_F(SidebarApp, ActionsInOrderWithTheSettingsSaved) {
  using A = SidebarAction::Kind;
  // The order matters: the cancelled rename of tab 4 must not block the one of tab 3, and the
  // commit must leave no rename open. Closing tab 2 twice takes four tabs to three, not two.
  const std::vector<SidebarAction> actions{
      {A::BeginRename, false, 4}, {A::CancelRename, false, 4}, {A::BeginRename, false, 3},
      {A::CommitRename, false, 3}, {A::Close, false, 2},      {A::Close, false, 2},
      {A::OpenSwitcher, false, 0}, {A::SetFolded, false, 0},
  };
  app.rename.reset();
  apply_sidebar_outputs(app, FoldOutcome{Kind::Resize, 333.0f}, actions);
  EXPECT_FALSE(app.rename);
  EXPECT_EQ(app.tabs.size(), 3u);  // the second close found nothing
  EXPECT_TRUE(app.switcher.open);
  EXPECT_FLOAT_EQ(app.settings.tabs_width, 333.0f);
  EXPECT_FALSE(app.settings.tabs_collapsed);
  // Read back from disk, so the checks cover the save as well as the fields in memory.
  const std::string saved = testkit::read_file(*config_file_path());
  EXPECT_NE(saved.find("tabs_width = 333"), std::string::npos) << saved;
  EXPECT_NE(saved.find("tabs_collapsed = false"), std::string::npos) << saved;

  apply_sidebar_outputs(app, FoldOutcome{Kind::Fold, 0.0f}, {});
  EXPECT_TRUE(app.settings.tabs_collapsed);
  // Unfolding brings its own width, so 150 replaces the 333 stored by the resize.
  apply_sidebar_outputs(app, FoldOutcome{Kind::Unfold, 150.0f}, {});
  EXPECT_FALSE(app.settings.tabs_collapsed);
  EXPECT_FLOAT_EQ(app.settings.tabs_width, 150.0f);
  // A reopen through the list brings the closed tab back.
  apply_sidebar_outputs(app, {}, std::vector<SidebarAction>{{A::Reopen, false, 2}});
  EXPECT_EQ(app.tabs.size(), 4u);
}

}  // namespace
}  // namespace tolvane::app
