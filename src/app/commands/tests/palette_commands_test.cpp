// The palette's table and what each command does to the application,
// dispatched by command number.
#include "app/commands/palette_commands.hpp"
#include "app/deck/idle_tiles.hpp"

#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "shell/shell_session.hpp"
#include "base/log.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

namespace tolvane::app {
namespace {

// Runs palette commands by number, along with focus_adjacent_tile and deck_tidy_idle, against an
// App held in memory, then checks the state, log lines and saved settings they leave. The fixture
// deletes config.toml and installs a log capture before each test, because the whole binary shares
// one home folder. Tests add viewer tabs through add_tiles and send commands through run. Tabs and
// deck layout are separate structures, so pushed tabs need a deck sync before a test relies on
// their tiles.
class FrameStub : public Frame {};

// The program keeps its folders for the whole process, as it reads
// TOLVANE_HOME once: every test of this binary shares one home.
const std::filesystem::path& test_home() {
  // Statics are destroyed in reverse order, so the guard goes before the folder its variable
  // names.
  static testkit::TempDir dir;
  static testkit::EnvGuard env{"TOLVANE_HOME", dir.path().string()};
  return dir.path();
}


TEST(PaletteTable, RowsAreNotCommands) {
  std::set<int> commands;
  for (const PaletteEntry& entry : palette_entries) commands.insert(entry.command);
  // 37 distinct whole numbers with 0 as the smallest and 36 as the largest can only be 0 to 36,
  // each once. The three checks together rule out a missing or doubled command.
  EXPECT_EQ(commands.size(), palette_entry_count);
  EXPECT_EQ(*commands.begin(), 0);
  EXPECT_EQ(*commands.rbegin(), 36);
  // Row 2 holds command 18, while command 2 opens the switcher, so code that dispatched by row
  // would run the wrong one.
  EXPECT_EQ(palette_entries[2].command, 18);
  EXPECT_EQ(palette_entries[2].label, "Reopen closed tab");
  EXPECT_EQ(palette_entries[5].command, 6);
  EXPECT_EQ(palette_entries[32].command, 26);
  EXPECT_EQ(palette_entries[36].label, "Quit tolvane");
}

class Palette : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(test_home() / "config" / "tolvane");
    std::filesystem::remove(test_home() / "config" / "tolvane" / "config.toml");
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [this](log::Level, std::string_view, std::string_view line) {
                              // These lines are dropped so that tests can compare the whole list,
                              // even after add_tiles has synced the deck.
                              if (!line.starts_with("deck :: built") && !line.starts_with("paths ::"))
                                lines.emplace_back(line);
                            }});
  }
  // The capture writes into this fixture's lines, so it has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { log::install_for_tests({.filter = "info"}); }
  void add_tiles(int n) {
    for (int i = 0; i < n; ++i) {
      Tab tab;
      tab.id = app.next_tab_id++;
      tab.kind = make_tab_payload<ViewerState>();
      tab.title = "tile " + std::to_string(tab.id);
      app.tabs.push_back(std::move(tab));
    }
    // One sync after the loop covers all the new tabs, which were pushed straight into the list.
    deck_sync_with_tabs(app);
  }
  void run(std::uint8_t command) { run_palette_command(app, frame, command); }

  std::vector<std::string> lines;
  App app;
  FrameStub frame;
};

TEST_F(Palette, NextLayoutCyclesThePresets) {
  add_tiles(2);
  app.deck.preset = deck::DeckPreset::Even;
  // A zoom is set beforehand to show that changing the layout clears it.
  app.zoomed = app.tabs[0].id;
  run(5);
  EXPECT_EQ(app.deck.preset, deck::DeckPreset::Ops);
  EXPECT_FALSE(app.zoomed);
  run(5);
  EXPECT_EQ(app.deck.preset, deck::DeckPreset::Focus);
}

TEST_F(Palette, ZoomTogglesAndMovesToAnotherTile) {
  add_tiles(2);
  app.active = 0;
  app.command_bar_focused = true;
  run(6);
  EXPECT_EQ(app.zoomed, app.tabs[0].id);
  EXPECT_FALSE(app.command_bar_focused);
  run(6);
  EXPECT_FALSE(app.zoomed);
  run(6);
  // The zoom is still on the first tile here, so command 6 has to move it to the second instead of
  // switching it off.
  app.active = 1;
  run(6);
  EXPECT_EQ(app.zoomed, app.tabs[1].id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "deck :: zoom on tab " + std::to_string(app.tabs[1].id)),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "deck :: zoom off"), lines.end());
}

TEST_F(Palette, CommandsOnTheActiveTabNeedOne) {
  add_tiles(1);
  // With one tab only index 0 is valid, so each command has to check the index before using it.
  app.active = 5;  // outside the list
  for (std::uint8_t command : {1, 3, 6, 7, 9}) run(command);
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_FALSE(app.zoomed);
  EXPECT_FALSE(app.rename);
  EXPECT_TRUE(app.deck.layout.minimized.empty());
}

TEST_F(Palette, BringBackWithAnEmptyTrayDoesNothing) {
  add_tiles(2);
  // A copy of the whole layout catches any change, not just one to the tray.
  const deck::Deck before = app.deck.layout;
  app.active = 1;
  run(8);
  EXPECT_EQ(app.deck.layout, before);
  EXPECT_EQ(app.active, 1u);
  run(7);  // minimize, then bring it back
  EXPECT_EQ(app.deck.layout.minimized.size(), 1u);
  run(8);
  EXPECT_TRUE(app.deck.layout.minimized.empty());
}

TEST_F(Palette, CommandBarToggleDropsItsFocus) {
  app.command_bar_shown = true;
  app.command_bar_focused = true;
  run(33);
  EXPECT_FALSE(app.command_bar_shown);
  EXPECT_FALSE(app.command_bar_focused);
  // Showing the bar again must not give back the focus that hiding it took away.
  run(33);
  EXPECT_TRUE(app.command_bar_shown);
  EXPECT_FALSE(app.command_bar_focused);
}

TEST_F(Palette, KeyboardReferenceRunsNothingAndQuitClosesWithoutTheDialog) {
  add_tiles(1);
  run(35);
  EXPECT_FALSE(frame.close_wanted());
  EXPECT_TRUE(lines.empty());
  run(36);
  EXPECT_TRUE(app.quit_intent);
  EXPECT_FALSE(app.quit_modal_open);
  EXPECT_TRUE(frame.close_wanted());
  // The exact match also proves that command 35 and the added tile logged nothing.
  EXPECT_EQ(lines, std::vector<std::string>{"palette: Quit selected"});
}

TEST_F(Palette, SwitcherOpensFresh) {
  // Leftovers from an earlier use are planted so that the checks below can see them cleared.
  app.switcher.query = "old";
  app.switcher.selected = 3;
  run(2);
  EXPECT_TRUE(app.switcher.open);
  EXPECT_EQ(app.switcher.query, "");
  EXPECT_EQ(app.switcher.selected, 0u);
  EXPECT_EQ(app.switcher.generation, 1u);
}

TEST_F(Palette, StreamPauseShowsAHiddenStreamFirst) {
  app.settings.activity_panel = false;
  // One run both shows the panel and pauses the stream; the next run only lifts the pause.
  run(13);
  EXPECT_TRUE(app.settings.activity_panel);
  EXPECT_TRUE(app.activity.paused);
  run(13);
  EXPECT_FALSE(app.activity.paused);
  run(12);
  EXPECT_FALSE(app.settings.activity_panel);
  run(14);
  EXPECT_FALSE(app.settings.metrics_panel);
  // Commands 12 and 14 each changed one setting, and finding both shows that the later save kept
  // the earlier value.
  const std::string saved = testkit::read_file(test_home() / "config" / "tolvane" / "config.toml");
  EXPECT_NE(saved.find("activity_panel = false"), std::string::npos) << saved;
  EXPECT_NE(saved.find("metrics_panel = false"), std::string::npos) << saved;
}

TEST_F(Palette, LaterTargetsAreSafeToRun) {
  add_tiles(1);
  // Only the tab count and the window staying open are checked, not what each command does.
  for (std::uint8_t command : {15, 16, 17, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 34}) run(command);
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_FALSE(frame.close_wanted());
}

TEST_F(Palette, FocusAdjacentTileWrapsRound) {
  add_tiles(3);
  // The expected order comes from the deck layout, because focus moves in deck order and not by
  // position in the tab list.
  const std::vector<deck::TabId> order = deck::deck_all_ids(app.deck.layout);
  deck_find_tab(app, order.front());
  focus_adjacent_tile(app, -1);
  EXPECT_EQ(active_tab_id(app), order.back());
  focus_adjacent_tile(app, 1);
  EXPECT_EQ(active_tab_id(app), order.front());
}

TEST_F(Palette, FocusAdjacentTileWithOneTileStaysThere) {
  add_tiles(1);
  focus_adjacent_tile(app, -1);
  EXPECT_EQ(active_tab_id(app), app.tabs[0].id);
}

TEST_F(Palette, TidyPutsIdleTilesButTheActiveOneInTheTray) {
  add_tiles(3);
  app.settings.idle_after_min = 1;
  app.active = 0;
  // The time is passed in, so the test need not wait: five minutes ahead is well past the
  // one-minute limit. Tile 0 is spared as the active one and tile 2 because its output is zero
  // minutes old, which leaves tile 1 and a count of 1.
  const Instant later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  app.tabs[2].last_output = later;  // busy just now
  EXPECT_EQ(deck_tidy_idle(app, later), 1u);
  ASSERT_EQ(app.deck.layout.minimized.size(), 1u);
  EXPECT_EQ(app.deck.layout.minimized[0].tab, app.tabs[1].id);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "deck :: tidied 1 idle tile(s) into the tray"), 1);

  // Nothing more to put away: nothing is logged.
  lines.clear();
  EXPECT_EQ(deck_tidy_idle(app, later), 0u);
  EXPECT_TRUE(lines.empty());
}

// A shell whose coding agent works or waits on the user keeps its tile;
// once the agent is parked, the tile is idle like any other.
TEST_F(Palette, TidySparesTheTilesOfAgentsAtWork) {
  add_tiles(1);
  open_shell_tab(app, app.repaint, std::nullopt, std::nullopt);
  deck_sync_with_tabs(app);
  app.settings.idle_after_min = 1;
  // The viewer tab is made active so that the shell is not spared merely for being in front.
  app.active = 0;
  const ShellSession* shell = app.tabs[1].shell();
  ASSERT_TRUE(shell);
  const auto pid = std::get<LocalPty>(shell->link).pid;
  ASSERT_TRUE(pid);
  const Instant later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  const UtcTime utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  agents::SessionRow agent;
  agent.session_id = "s1";
  // The agent's row carries the process id of the tab's own shell, which ties the agent to that
  // tile.
  agent.pid = static_cast<std::int32_t>(*pid);

  // A busy agent spares its tile, and so does one that has been idle for 2 h 59 min 55 s, just
  // short of three hours.
  for (auto [status, since] : {std::pair{agents::LiveStatus::Kind::Busy, utc},
                               std::pair{agents::LiveStatus::Kind::Idle, utc - std::chrono::hours(3) + std::chrono::seconds(5)}}) {
    agent.status = {status, ""};
    agent.status_since = since;
    app.agents_view.rows = {agent};
    EXPECT_TRUE(idle_tiles(app, later, utc).empty()) << static_cast<int>(status);
  }
  // The status is still Idle from the loop's last pass; only its age moves, to one second past
  // three hours, and that makes the tile idle.
  agent.status_since = utc - std::chrono::hours(3) - std::chrono::seconds(1);
  app.agents_view.rows = {agent};
  EXPECT_EQ(idle_tiles(app, later, utc), std::vector<std::uint64_t>{app.tabs[1].id});
}

}  // namespace
}  // namespace tolvane::app
