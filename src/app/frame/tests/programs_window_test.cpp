// Full-screen programs in the real window under a private X server: vim,
// less and htop run in the shell tile, redraw at the new size when the
// window grows, and leave the shell's screen as it was when they quit.
// The shell is /bin/sh; the pictures come from the program's own snapshot
// camera, the keys from xdotool, and where a program can tell its own
// state (vim's idea of its size, the shell's `stty size`) it writes a file.
#include <gtest/gtest.h>
#include <unistd.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;
using testkit::xdotool;

// The window opens at this size; the tests grow it to the larger one, so
// rows and columns appear that only a redraw at the new size can fill.
constexpr int start_width = 1100, start_height = 720;
constexpr int grown_width = 1260, grown_height = 790;

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The grid's rows and columns for a window size: the tab strip (37 high)
// above the deck; the panel's margins (14 across, 12 down) and 7 more above
// the tile for its header buttons; the tile's frame (10 on the sides and
// below, 14 above); the grid's own 4 points on each side.
struct GridSize {
  int rows = 0, cols = 0;
  std::string stty() const { return std::to_string(rows) + " " + std::to_string(cols) + "\n"; }
};

class ProgramsWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // htop redraws only on its own clock.
    patience_ = 45s;
    // The command bar's own terminal would take the bottom of the window.
    // Nor the dock, whose column would narrow the terminal measured here.
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
    const program_window::CellSize cell = program_window::default_cell_size();
    cell_w_ = cell.width;
    cell_h_ = cell.height;
  }

  void require(const std::string& name) {
    if (!find_program(name)) GTEST_SKIP() << name << " is not installed (tools/setup installs it)";
  }

  GridSize grid_for(int width, int height) const {
    return {(height - 37 - 2 * 12 - 7 - 14 - 10 - 8) / cell_h_, (width - 2 * 14 - 2 * 10 - 8) / cell_w_};
  }

  // Starts the program and waits for the shell's first prompt.
  void start() {
    ProgramWindowTest::start({{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    if (HasFatalFailure()) return;
    Rgb foreground = rgb_of(theme_.term_fg);
    ASSERT_TRUE(wait_until([&] {
      Picture picture = photograph();
      if (!find_origin(picture)) return false;
      return row_pixels_in(picture, 0, grid_for(start_width, start_height).cols, foreground) > 0;
    })) << log_text();
    ASSERT_EQ(shell_terminal_size(), grid_for(start_width, start_height).stty()) << log_text();
  }

  // The grid's first cell: the one tile's top-left corner stands below the
  // tab strip and the panel's margins, the grid 14 + 4 points right of it
  // and 14 + 4 below; it stays put when the window grows.
  bool find_origin(const Picture& picture) {
    const int tile_x = 14, tile_y = 37 + 12 + 7;
    if (picture.width <= tile_x + 18 || picture.height <= tile_y + 18) return false;
    if (picture.at(tile_x + 18, tile_y + 18) != rgb_of(theme_.term_bg) &&
        picture.at(tile_x + 18, tile_y + 18) != rgb_of(theme_.term_fg))
      return false;
    origin_x_ = tile_x + 10 + 4;
    origin_y_ = tile_y + 14 + 4;
    return true;
  }

  // The pixels of one cell, as a comparable string.
  std::string cell_pixels(const Picture& picture, int row, int col) const {
    int x0 = origin_x_ + col * cell_w_, y0 = origin_y_ + row * cell_h_;
    return program_window::box_pixels(picture, Box{x0, y0, x0 + cell_w_, y0 + cell_h_});
  }

  // The first `cols` cells of grid row `row`. The tile's outline lies
  // beyond the cells.
  Box row_box(int row, int cols) const {
    int y0 = origin_y_ + row * cell_h_;
    return Box{origin_x_, y0, origin_x_ + cols * cell_w_, y0 + cell_h_};
  }

  // Pixels of grid row `row`, in its first `cols` cells, in exactly `color`.
  int row_pixels_in(const Picture& picture, int row, int cols, Rgb color) const {
    return program_window::pixels_in(picture, row_box(row, cols), color);
  }

  // Pixels of grid row `row` in any colour but the terminal background.
  int row_ink(const Picture& picture, int row, int cols) const {
    const Box box = row_box(row, cols);
    const int area = std::max(std::min(box.x1, picture.width) - box.x0, 0) *
                     std::max(std::min(box.y1, picture.height) - box.y0, 0);
    return area - program_window::pixels_in(picture, box, rgb_of(theme_.term_bg));
  }

  void grow_window() { xdotool({"windowsize", "--sync", window_, std::to_string(grown_width), std::to_string(grown_height)}); }

  // After a program quit: its screen is gone and the shell's own lines are
  // back (the first size query and the program's command), with the new
  // prompt and nothing below it; then the shell answers at the grown size.
  // Typing waits for the prompt: a program that restores the terminal's
  // modes on its way out may discard input typed ahead of that.
  void expect_clean_screen_after_quit() {
    GridSize grown = grid_for(grown_width, grown_height);
    Rgb foreground = rgb_of(theme_.term_fg), cursor = rgb_of(theme_.cursor);
    auto clean_below = [&](const Picture& picture, int row) {
      for (; row < grown.rows; ++row)
        if (row_ink(picture, row, grown.cols) != 0) return false;
      return true;
    };
    Picture picture;
    ASSERT_TRUE(wait_until([&] {
      picture = photograph();
      return row_pixels_in(picture, 2, grown.cols, cursor) > 0 && clean_below(picture, 3);
    })) << "the program's screen did not give way to the shell's\n" << log_text();
    EXPECT_GT(row_pixels_in(picture, 0, grown.cols, foreground), 0);
    EXPECT_GT(row_pixels_in(picture, 1, grown.cols, foreground), 0) << "the program's command line is back";

    EXPECT_EQ(shell_terminal_size(), grown.stty()) << log_text();
    picture = photograph();
    EXPECT_TRUE(clean_below(picture, 4));
  }

  int cell_w_ = 0, cell_h_ = 0;
  int origin_x_ = 0, origin_y_ = 0;
};

TEST_F(ProgramsWindowTest, VimRedrawsAtTheNewSizeAndLeavesTheScreenClean) {
  require("vim");
  start();
  if (HasFatalFailure()) return;
  GridSize before = grid_for(start_width, start_height), after = grid_for(grown_width, grown_height);
  ASSERT_GT(after.rows, before.rows + 2);
  testkit::write_file(home_ / "notes.txt", "alpha\nbeta\n");
  type_line("vim -u NONE -N -n -i NONE notes.txt");

  // Below the file's two lines, every row but the last starts with vim's
  // tilde; the last is the command line.
  Picture picture;
  std::string tilde;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    tilde = cell_pixels(picture, 2, 0);
    return tilde != cell_pixels(picture, 2, 3) && cell_pixels(picture, before.rows - 2, 0) == tilde;
  })) << log_text();
  EXPECT_NE(cell_pixels(picture, before.rows - 1, 0), tilde);

  grow_window();
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    return cell_pixels(picture, after.rows - 2, 0) == tilde;
  })) << "vim did not fill the new rows\n" << log_text();
  for (int row = 2; row < after.rows - 1; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    EXPECT_EQ(cell_pixels(picture, row, 0), tilde);
  }
  EXPECT_NE(cell_pixels(picture, after.rows - 1, 0), tilde);

  // Vim's own idea of its size.
  type_line(":call writefile([&lines . ' ' . &columns], 'vimsize.txt')");
  std::string vim_size;
  EXPECT_TRUE(wait_until([&] {
    vim_size = testkit::read_file(home_ / "vimsize.txt");
    return !vim_size.empty();
  })) << log_text();
  EXPECT_EQ(vim_size, after.stty());

  type_line(":q");
  expect_clean_screen_after_quit();
}

TEST_F(ProgramsWindowTest, LessShowsMoreLinesWhenTheWindowGrowsAndLeavesTheScreenClean) {
  require("less");
  start();
  if (HasFatalFailure()) return;
  GridSize before = grid_for(start_width, start_height), after = grid_for(grown_width, grown_height);
  ASSERT_GT(after.rows, before.rows + 2);
  // Every line a dot, except a long mark on the line that only shows once
  // less fills the grown window: its second-to-last row.
  std::string text;
  for (int line = 1; line <= 300; ++line) text += line == after.rows - 1 ? std::string(20, '@') + "\n" : ".\n";
  testkit::write_file(home_ / "lines.txt", text);
  type_line("less lines.txt");

  Picture picture;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    return row_ink(picture, before.rows - 2, before.cols) > 0 && row_ink(picture, before.rows - 1, before.cols) > 0 &&
           row_ink(picture, 0, before.cols) < row_ink(picture, before.rows - 1, before.cols);
  })) << log_text();
  int dot = row_ink(picture, 0, before.cols);
  ASSERT_GT(dot, 0);

  grow_window();
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    return row_ink(picture, after.rows - 2, after.cols) > 10 * dot;
  })) << "less did not show the lines of the new rows\n" << log_text();
  for (int row = 0; row < after.rows - 2; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    EXPECT_EQ(row_ink(picture, row, after.cols), dot);
  }
  EXPECT_GT(row_ink(picture, after.rows - 1, after.cols), 0) << "the prompt on the last row";

  xdotool({"key", "q"});
  expect_clean_screen_after_quit();
}

TEST_F(ProgramsWindowTest, HtopRedrawsItsBarsAtTheNewSizeAndLeavesTheScreenClean) {
  require("htop");
  start();
  if (HasFatalFailure()) return;
  GridSize before = grid_for(start_width, start_height), after = grid_for(grown_width, grown_height);
  ASSERT_GT(after.rows, before.rows + 2);
  ASSERT_GT(after.cols, before.cols + 2);
  // A cell's top-left pixel: its background, since no glyph reaches it.
  auto fill = [&](const Picture& picture, int row, int col) {
    return picture.at(origin_x_ + col * cell_w_, origin_y_ + row * cell_h_);
  };
  Rgb background = rgb_of(theme_.term_bg);
  type_line("htop -d 10");

  // The function-key bar on the last row runs to the right edge in its
  // own colour; "F1" takes the first two cells, the label "Help" follows.
  Picture picture;
  Rgb bar;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    bar = fill(picture, before.rows - 1, 3);
    return bar != background && fill(picture, before.rows - 1, before.cols - 1) == bar;
  })) << log_text();

  grow_window();
  // At the new size the bar is on the new last row, the old last row holds
  // a process, and a bar (the column titles) reaches the new right edge.
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    if (fill(picture, after.rows - 1, 3) != bar || fill(picture, after.rows - 1, after.cols - 1) != bar) return false;
    if (fill(picture, before.rows - 1, 3) == bar) return false;
    for (int row = 0; row < after.rows - 1; ++row)
      if (fill(picture, row, after.cols - 1) != background) return true;
    return false;
  })) << "htop did not redraw at the new size\n" << log_text();

  xdotool({"key", "q"});
  expect_clean_screen_after_quit();
}

}  // namespace
}  // namespace tolvane
