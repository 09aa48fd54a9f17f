// The deck in the real program under a private X server: a second tab
// opened with its chord shows a second tile, a closed tab leaves its tile
// and comes back with the reopen chord with its shell still running; the
// gaps between tiles, Ctrl-drags and Shift-drags follow the pointer. The
// shell is /bin/sh; the pictures come from the program's own snapshot
// camera and the keys and pointer from xdotool.
#include "state/session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;
using program_window::runs_of;

// Tiles are filled with the terminal background; a line across the deck
// crosses each tile of that line once. Runs shorter than this are glyphs.
constexpr int min_tile_run = 60;

using Runs = std::vector<std::pair<int, int>>;

class DeckWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // Tiles only: no command bar, and no dock, whose column and strip
    // would stand beside the tiles the tests measure.
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  }

  // The stretches of the terminal background along one line, tiles only.
  Runs tile_runs(const Picture& picture, bool horizontal, int at) const {
    return runs_of(picture, rgb_of(theme_.term_bg), horizontal, at, min_tile_run);
  }

  // The tiles the deck shows: the most tile-wide runs of the terminal
  // background along the middle lines of the picture.
  int tiles_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return -1;
    return static_cast<int>(std::max(tile_runs(picture, true, picture.height / 2).size(),
                                     tile_runs(picture, false, picture.width / 2).size()));
  }

  // The quit dialog's magenta frame crosses the middle of the window 80
  // points above its centre.
  bool dialog_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return false;
    for (int y = picture.height / 2 - 85; y <= picture.height / 2 - 75; ++y)
      if (program_window::near(picture.at(picture.width / 2, y), rgb_of(theme_.magenta), 39)) return true;
    return false;
  }

  bool shows_tiles(int n) {
    return wait_until([&] { return tiles_shown() == n; });
  }

  // Every byte the shell's terminal gets from here on lands in a file;
  // keys that arrive before the command runs would be the shell's own
  // line, so this waits for it.
  fs::path record_the_shells_input() {
    fs::path keys = home_ / "keys";
    type_line("cat -v > " + keys.string());
    EXPECT_TRUE(wait_until([&] { return fs::exists(keys); })) << log_text();
    return keys;
  }

  // Waits for the file to hold exactly `text`; says what it holds when not.
  ::testing::AssertionResult file_comes_to_hold(const fs::path& file, const std::string& text) {
    if (wait_until([&] { return fs::exists(file) && testkit::read_file(file) == text; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (fs::exists(file) ? testkit::read_file(file) : std::string("no file"))
                                         << "\n" << log_text();
  }

  // Three shells in two rows: [0 1] above, [2] below, all weights 1.
  void seed_two_rows() {
    const std::string shell = R"({"kind": "shell", "cwd": ")" + home_.string() +
                              R"(", "user_title": null, "last_command": null})";
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_,
                        R"({"version": 1, "tabs": [)" + shell + "," + shell + "," + shell + R"(],)"
                        R"("deck": {"rows": [{"weight": 1.0, "cells": [{"tab": 0, "weight": 1.0},)"
                        R"({"tab": 1, "weight": 1.0}]}, {"weight": 1.0, "cells": [{"tab": 2, "weight": 1.0}]}]},)"
                        R"("active": 0})");
  }

  // Where the two rows' tiles stand: the rows along a line a quarter into
  // the window (through the first cell of each row), the upper row's two
  // cells along the line through its middle.
  struct TwoRows {
    Runs rows, upper;
    friend bool operator==(const TwoRows&, const TwoRows&) = default;
  };
  std::optional<TwoRows> two_rows(const Picture& picture) const {
    if (picture.width == 0) return std::nullopt;
    TwoRows found{tile_runs(picture, false, picture.width / 4), {}};
    if (found.rows.size() != 2) return std::nullopt;
    found.upper = tile_runs(picture, true, (found.rows[0].first + found.rows[0].second) / 2);
    if (found.upper.size() != 2) return std::nullopt;
    return found;
  }

  // Waits for the seeded deck to show and hold still; its layout.
  TwoRows wait_for_two_rows() {
    std::optional<TwoRows> layout, earlier;
    EXPECT_TRUE(wait_until([&] {
      earlier = layout;
      layout = two_rows(photograph());
      return layout && layout == earlier;
    })) << log_text();
    return layout.value_or(TwoRows{});
  }

  // The tile in front draws its frame further in than the others: a drag's
  // press brings its tile to the front, so the layout to compare with is
  // taken with that tile in front already.
  TwoRows bring_to_front(std::array<int, 2> at) {
    click_at(at[0], at[1]);
    return wait_for_two_rows();
  }
};

TEST_F(DeckWindowTest, SecondTabIsASecondTileAndAReopenedTabKeepsItsShell) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  key("ctrl+shift+t");
  ASSERT_TRUE(shows_tiles(2)) << log_text();

  // The new tab has the keyboard; a chord must not overtake its line.
  fs::path ready = home_ / "ready";
  type_line("V=kept-while-closed; touch " + ready.string());
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready); })) << log_text();

  // Closed: one tile is left, the tab is held.
  key("ctrl+shift+w");
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  EXPECT_NE(log_text().find("closed :: holding tab 2"), std::string::npos) << log_text();

  // Reopened: its tile is back, in front, and its shell still has the variable.
  key("alt+shift+t");
  ASSERT_TRUE(shows_tiles(2)) << log_text();
  EXPECT_NE(log_text().find("closed :: reopened tab 2"), std::string::npos) << log_text();
  fs::path seen = home_ / "seen";
  type_line("echo \"[$V]\" > " + seen.string());
  EXPECT_TRUE(file_comes_to_hold(seen, "[kept-while-closed]\n"));
}

TEST_F(DeckWindowTest, CloseRequestAsksFirstAndItsEscapeNeverReachesTheShell) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  // Keys that arrive while the dialog is open are not the shell's: the
  // command runs before the close is asked for.
  const fs::path keys = record_the_shells_input();
  if (HasFailure()) return;
  close_through_window_manager();
  ASSERT_TRUE(wait_until([&] { return dialog_shown(); })) << log_text();
  EXPECT_NE(log_text().find("close_requested from OS — popping confirmation modal"), std::string::npos) << log_text();
  key("Escape");
  // The dialog goes; the window stays, and so does its tile.
  ASSERT_TRUE(wait_until([&] { return !dialog_shown(); })) << log_text();
  EXPECT_TRUE(shows_tiles(1)) << log_text();
  EXPECT_NE(waitpid(pid_, nullptr, WNOHANG), pid_);
  type_line("x");
  key("ctrl+d");
  EXPECT_TRUE(file_comes_to_hold(keys, "x\n"));
}

// The gap between two tiles follows the pointer that drags it, pixel for
// pixel, both ways.
TEST_F(DeckWindowTest, DividerDragFollowsThePointerExactly) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  key("ctrl+shift+t");
  ASSERT_TRUE(shows_tiles(2)) << log_text();
  Picture before = photograph();
  bool horizontal = true;
  int line = before.height / 2;
  if (tile_runs(before, true, line).size() != 2) {
    horizontal = false;
    line = before.width / 2;
  }
  ASSERT_EQ(tile_runs(before, horizontal, line).size(), 2u);
  auto place = [&](int along) { return horizontal ? std::array{along, line} : std::array{line, along}; };
  for (int moved : {-104, 60}) {
    Runs had = tile_runs(photograph(), horizontal, line);
    ASSERT_EQ(had.size(), 2u);
    const int at = (had[0].second + had[1].first) / 2;
    drag(place(at), place(at + moved), "");
    Runs now = tile_runs(photograph(), horizontal, line);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NEAR(now[0].second - had[0].second, moved, 1) << "gap at " << at;
  }
}

// The gap between two stacked rows follows the pointer the same way, up
// and down: dragged up 104 points it once went down to the lower row's
// floor instead, leaving that tile no room, and the session kept it so.
// The saved row weights give the upper row the height the window shows.
TEST_F(DeckWindowTest, RowDividerDragFollowsThePointerExactly) {
  seed_two_rows();
  start();
  const TwoRows seeded = wait_for_two_rows();
  if (HasFailure()) return;
  // Down the first cell of each row, as the rows are measured.
  const int column = photograph().width / 4;
  // Both rows weigh the same at first, so each has half the height the
  // two share; the runs leave out only the tiles' frames.
  const int shared = (seeded.rows[0].second - seeded.rows[0].first) + (seeded.rows[1].second - seeded.rows[1].first);
  int moved_in_all = 0;
  for (int moved : {-104, 150}) {
    const TwoRows had = wait_for_two_rows();
    if (had.rows.size() != 2) return;  // said by the wait
    const int at = (had.rows[0].second + had.rows[1].first) / 2;
    drag({column, at}, {column, at + moved}, "");
    std::optional<TwoRows> now = two_rows(photograph());
    ASSERT_TRUE(now) << "a row lost its tiles after a drag by " << moved << "\n" << log_text();
    EXPECT_NEAR(now->rows[0].second - had.rows[0].second, moved, 1) << "gap at " << at;
    EXPECT_NEAR(now->rows[1].first - had.rows[1].first, moved, 1) << "gap at " << at;
    EXPECT_EQ(now->rows[0].first, had.rows[0].first) << "the deck's top moved";
    EXPECT_EQ(now->rows[1].second, had.rows[1].second) << "the deck's bottom moved";
    moved_in_all += moved;
  }
  std::string weights;
  EXPECT_TRUE(wait_until([&] {
    auto state = read_session_state(testkit::read_file(session_file_));
    if (!state || !state->deck || state->deck->rows.size() != 2) return false;
    const float upper = state->deck->rows[0].weight, lower = state->deck->rows[1].weight;
    if (!(upper > 0.0f && lower > 0.0f)) return false;
    weights = std::to_string(upper) + " : " + std::to_string(lower);
    const double shift = (upper / (upper + lower) - 0.5) * shared;
    return std::abs(shift - moved_in_all) <= 2.0;
  })) << "saved row weights " << weights << " for a move of " << moved_in_all << " over " << shared << "\n"
      << testkit::read_file(session_file_);
}

// A Ctrl-drag moves the tile's right and bottom borders with the pointer,
// both at once; the last cell's right border and the last row's bottom are
// the deck's own edge and stay, and no other border moves instead.
TEST_F(DeckWindowTest, CtrlDragMovesTheTilesRightAndBottomBordersWithThePointer) {
  seed_two_rows();
  start();
  const TwoRows seeded = wait_for_two_rows();
  if (HasFailure()) return;
  auto middle = [](const std::pair<int, int>& run) { return (run.first + run.second) / 2; };

  // The first cell: its right border goes 60 right, its row's bottom 40 down.
  const int dx = 60, dy = 40;
  const std::array<int, 2> first = {middle(seeded.upper[0]), middle(seeded.rows[0])};
  const TwoRows before = bring_to_front(first);
  drag(first, {first[0] + dx, first[1] + dy}, "ctrl");
  std::optional<TwoRows> after = two_rows(photograph());
  ASSERT_TRUE(after) << log_text();
  EXPECT_EQ(after->upper[0].first, before.upper[0].first);
  EXPECT_NEAR(after->upper[0].second - before.upper[0].second, dx, 1);
  EXPECT_NEAR(after->upper[1].first - before.upper[1].first, dx, 1);
  EXPECT_EQ(after->upper[1].second, before.upper[1].second);
  EXPECT_EQ(after->rows[0].first, before.rows[0].first);
  EXPECT_NEAR(after->rows[0].second - before.rows[0].second, dy, 1);
  EXPECT_NEAR(after->rows[1].first - before.rows[1].first, dy, 1);
  EXPECT_EQ(after->rows[1].second, before.rows[1].second);

  // The row's last cell dragged right: its right border is the deck's edge,
  // so nothing across moves.
  const std::array<int, 2> second = {middle(after->upper[1]), middle(after->rows[0])};
  const TwoRows widened = bring_to_front(second);
  drag(second, {second[0] + dx, second[1]}, "ctrl");
  after = two_rows(photograph());
  ASSERT_TRUE(after) << log_text();
  EXPECT_EQ(after->upper, widened.upper) << "the last cell's left border moved";

  // The last row dragged down: its bottom is the deck's edge; its top stays.
  const std::array<int, 2> third = {middle(widened.upper[0]), middle(widened.rows[1])};
  const TwoRows lower = bring_to_front(third);
  drag(third, {third[0], third[1] + dy}, "ctrl");
  after = two_rows(photograph());
  ASSERT_TRUE(after) << log_text();
  EXPECT_EQ(after->rows, lower.rows) << "the last row's top border moved";
}

// A Shift-drag shows its hint box beside the pointer all the way, and the
// tile lands where it is dropped: on the right third of the lower row's
// only tile it goes in after that tile.
TEST_F(DeckWindowTest, ShiftDragHintFollowsThePointerAndTheTileLandsWhereDropped) {
  seed_two_rows();
  start();
  const TwoRows before = wait_for_two_rows();
  if (HasFailure()) return;
  auto middle = [](const std::pair<int, int>& run) { return (run.first + run.second) / 2; };
  const std::array<int, 2> from = {middle(before.upper[0]), middle(before.rows[0])};
  const std::pair<int, int> lower = tile_runs(photograph(), true, middle(before.rows[1])).at(0);
  const std::array<int, 2> to = {lower.first + (lower.second - lower.first) * 5 / 6, middle(before.rows[1])};

  // The box's top-left corner is the pointer + (14, 10); its fill starts a
  // pixel in, inside its outline.
  const Rgb fill = rgb_of(theme_.bg_modal);
  int boxes = 0;
  drag(from, to, "shift", 5, [&](std::array<int, 2> pointer) {
    Picture held = photograph();
    auto box = program_window::bounds_of(held, Box{pointer[0], pointer[1], pointer[0] + 400, pointer[1] + 80},
                                         [&](Rgb p) { return p == fill; });
    ASSERT_TRUE(box) << "no hint box near " << pointer[0] << "," << pointer[1];
    EXPECT_NEAR(box->x0 - pointer[0], 15, 1) << "pointer at " << pointer[0] << "," << pointer[1];
    EXPECT_NEAR(box->y0 - pointer[1], 11, 1) << "pointer at " << pointer[0] << "," << pointer[1];
    ++boxes;
  });
  EXPECT_EQ(boxes, 5);

  ASSERT_TRUE(wait_until([&] { return logged("→ Into { row: 1, index: 1 }"); })) << log_text();
  EXPECT_TRUE(logged("deck :: ⇧-drag moved tab ")) << log_text();
  // The session holds the new places: [1] above, [2 0] below.
  ASSERT_TRUE(wait_until([&] {
    auto state = read_session_state(testkit::read_file(session_file_));
    if (!state || !state->deck || state->deck->rows.size() != 2) return false;
    const auto& rows = state->deck->rows;
    return rows[0].cells.size() == 1 && rows[0].cells[0].tab == 1 && rows[1].cells.size() == 2 &&
           rows[1].cells[0].tab == 2 && rows[1].cells[1].tab == 0;
  })) << testkit::read_file(session_file_);
  // And the window shows one tile above, two below.
  Picture after = photograph();
  EXPECT_EQ(tile_runs(after, true, middle(before.rows[0])).size(), 1u);
  EXPECT_EQ(tile_runs(after, true, middle(before.rows[1])).size(), 2u);
}

// Chords of the shortcut table whose action is still to come are the
// window's all the same: none of them reaches the shell. (⌘, and ⌘⇧S have
// their actions: they open the account window and the vesk store, which
// then hold the keyboard.)
TEST_F(DeckWindowTest, ChordsOfTheTableNeverReachTheShell) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  const fs::path keys = record_the_shells_input();
  if (HasFailure()) return;
  // Each chord in a frame of its own (a picture is taken after a frame):
  // sent in one burst, a busy machine can hand the second chord to the
  // switcher the first one opened. The switcher and the palette open; the
  // Escape that closes each never reaches the shell either.
  for (const char* chord : {"ctrl+shift+p", "ctrl+shift+k", "alt+shift+m", "alt+shift+a", "alt+shift+y"}) {
    key(chord);
    photograph();
    if (std::string_view(chord) == "ctrl+shift+p" || std::string_view(chord) == "ctrl+shift+k") {
      key("Escape");
      photograph();
    }
  }
  type_line("x");
  key("ctrl+d");
  EXPECT_TRUE(file_comes_to_hold(keys, "x\n"));
}

// A user who asks the window to close again while it asks means it: the
// second request closes the window.
TEST_F(DeckWindowTest, SecondCloseRequestWhileAskingClosesTheWindow) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  close_through_window_manager();
  ASSERT_TRUE(wait_until([&] { return dialog_shown(); })) << log_text();
  close_through_window_manager();
  EXPECT_TRUE(wait_until([&] { return ended(); })) << log_text();
  EXPECT_TRUE(logged("on_exit: persisting session")) << log_text();
}

TEST_F(DeckWindowTest, QuitButtonEndsTheProgram) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  EXPECT_TRUE(quit_through_the_dialog().has_value()) << log_text();
}

}  // namespace
}  // namespace tolvane
