// The terminal tile in the real program under a private X server: a typed
// command and its output drawn in the theme's colours, a window resize
// reaching the shell's terminal size, a mouse selection copied to the
// clipboard, the right-click menu and pasting, a colour emoji across two
// cells, and the wheel scrolling into the history with the way back to the
// live output.
// The shell is /bin/sh; the pictures come from the program's own snapshot
// camera and the keys and pointer from xdotool.
#include <gtest/gtest.h>
#include "app/tests/program_window.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Box;
using program_window::Picture;
using program_window::Rgb;
using program_window::rgb_of;
using testkit::x_server;
using testkit::x_tool;
using testkit::xdotool;

// Where the grid is in a picture and how large its cells are.
struct GridPlace {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the tile: the terminal background's bounding box
  int origin_x = 0, origin_y = 0;      // the grid's first cell
  int cell_w = 0, cell_h = 0;
};

class TerminalWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // The command bar's own terminal would be a second terminal area.
    // Nor the dock, whose column would narrow the terminal measured here.
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
    const program_window::CellSize cell = program_window::default_cell_size();
    cell_w_ = cell.width;
    cell_h_ = cell.height;
  }

  // The one tile fills the deck: the window less the tab strip (37 high),
  // the panel's margins (14 at the sides, 12 above and below) and the 7
  // above the tile for its header buttons.
  std::optional<GridPlace> find_grid(const Picture& picture) const {
    if (picture.width == 0) return std::nullopt;
    GridPlace place{14, 37 + 12 + 7, picture.width - 14, picture.height - 12};
    if (picture.at((place.x0 + place.x1) / 2, (place.y0 + place.y1) / 2) != rgb_of(theme_.term_bg))
      return std::nullopt;
    // The terminal sits inside the tile's frame: 10 points in from the
    // sides and 14 below the header line, its grid 4 points further in.
    place.origin_x = place.x0 + 10 + 4;
    place.origin_y = place.y0 + 14 + 4;
    place.cell_w = cell_w_;
    place.cell_h = cell_h_;
    return place;
  }

  // The pixels of one cell, as a comparable string.
  static std::string cell_pixels(const Picture& picture, const GridPlace& place, int row, int col) {
    int x0 = place.origin_x + col * place.cell_w, y0 = place.origin_y + row * place.cell_h;
    return program_window::box_pixels(picture, Box{x0, y0, x0 + place.cell_w, y0 + place.cell_h});
  }

  // Pixels of a grid row in exactly the given colour, inside the tile's frame.
  static int row_pixels_in(const Picture& picture, const GridPlace& place, int row, Rgb color) {
    int y0 = place.origin_y + row * place.cell_h;
    return program_window::pixels_in(picture, Box{place.origin_x, y0, place.x1 - 14, y0 + place.cell_h}, color);
  }

  // What the X server shows of the window, as the snapshot would hold it.
  Picture screen_picture() const {
    Picture picture;
    Display* display = XOpenDisplay(x_server().display().c_str());
    if (!display) return picture;
    ::Window id = std::stoul(window_);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, id, &attributes)) {
      XImage* image = XGetImage(display, id, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
      if (image) {
        picture.width = attributes.width;
        picture.height = attributes.height;
        picture.rgba.resize(static_cast<size_t>(picture.width) * picture.height * 4);
        for (int y = 0; y < picture.height; ++y)
          for (int x = 0; x < picture.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            std::uint8_t* out = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
            out[0] = static_cast<std::uint8_t>(pixel >> 16);
            out[1] = static_cast<std::uint8_t>(pixel >> 8);
            out[2] = static_cast<std::uint8_t>(pixel);
            out[3] = 255;
          }
        XDestroyImage(image);
      }
    }
    XCloseDisplay(display);
    return picture;
  }

  // Waits for the shell's prompt on the grid's first row: where the grid
  // is, or nothing when the prompt never shows.
  std::optional<GridPlace> wait_for_prompt() {
    Rgb foreground = rgb_of(theme_.term_fg);
    std::optional<GridPlace> place;
    bool shown = wait_until([&] {
      Picture picture = photograph();
      place = find_grid(picture);
      return place && row_pixels_in(picture, *place, 0, foreground) > 0;
    });
    return shown ? place : std::nullopt;
  }

  // Where the menu's raised panel colour shows inside the tile; none while
  // no menu does.
  std::optional<Box> menu_box(const GridPlace& place) {
    const Rgb fill = rgb_of(theme_.bg_modal);
    return program_window::bounds_of(photograph(), Box{place.x0, place.y0, place.x1, place.y1},
                                     [&](Rgb p) { return p == fill; });
  }

  int cell_w_ = 0, cell_h_ = 0;
};

TEST_F(TerminalWindowTest, TypedCommandAndItsOutputAreDrawnInTheThemesColours) {
  start();
  Rgb foreground = rgb_of(theme_.term_fg);
  // The prompt shows first.
  Picture before;
  std::optional<GridPlace> place;
  ASSERT_TRUE(wait_until([&] {
    before = photograph();
    place = find_grid(before);
    return place && row_pixels_in(before, *place, 0, foreground) > 0;
  })) << log_text();
  EXPECT_EQ(row_pixels_in(before, *place, 1, foreground), 0);

  type_line("echo hello-tolvane");
  // Line 0: "$ echo hello-tolvane"; line 1: "hello-tolvane"; line 2: "$ ".
  Picture after;
  ASSERT_TRUE(wait_until([&] {
    after = photograph();
    return row_pixels_in(after, *place, 2, foreground) > 0;
  })) << log_text();
  // The output is the same text as the echoed argument, cell for cell and
  // pixel for pixel, in the theme's foreground on its background.
  const int argument_col = 7;  // after "$ echo "
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(testing::Message() << "character " << i);
    std::string typed = cell_pixels(after, *place, 0, argument_col + i);
    std::string shown = cell_pixels(after, *place, 1, i);
    EXPECT_EQ(typed, shown);
    EXPECT_NE(typed, cell_pixels(after, *place, 3, i)) << "the cell is blank";
  }
  EXPECT_GT(row_pixels_in(after, *place, 1, foreground), 13 * 4);
  // The cursor, a filled cell in the cursor colour, moved to the new prompt.
  Rgb cursor = rgb_of(theme_.cursor);
  EXPECT_EQ(row_pixels_in(before, *place, 0, cursor), cell_w_ * cell_h_);
  EXPECT_EQ(row_pixels_in(after, *place, 0, cursor), 0);
  EXPECT_EQ(row_pixels_in(after, *place, 2, cursor), cell_w_ * cell_h_);
}

// Frames that change a few cells (typed keys, a command's output) are drawn
// and sent only where they changed, a cleared screen changes most of the
// grid, a new window size redraws everything: whichever way each frame
// went out, the window shows exactly the frame the program holds.
TEST_F(TerminalWindowTest, TheWindowShowsTheWholeFrameAfterFramesSentInPart) {
  start();
  Rgb foreground = rgb_of(theme_.term_fg);
  Picture frame;
  std::optional<GridPlace> place;
  auto row_ink = [&](int row) { return row_pixels_in(frame, *place, row, foreground); };
  auto shows = [&](const std::function<bool()>& condition) {
    return wait_until([&] {
      frame = photograph();
      place = find_grid(frame);
      return place && condition();
    });
  };
  ASSERT_TRUE(shows([&] { return row_ink(0) > 0; })) << "no prompt; " << log_text();
  type_line("echo partial-frames");
  ASSERT_TRUE(shows([&] { return row_ink(2) > 0; })) << "no output; " << log_text();
  xdotool({"windowsize", "--sync", window_, "900", "600"});
  ASSERT_TRUE(shows([&] { return frame.width == 900; })) << "not resized; " << log_text();
  type_line("clear");
  ASSERT_TRUE(shows([&] { return row_ink(0) > 0 && row_ink(1) == 0 && row_ink(2) == 0; }))
      << "not cleared; " << log_text();
  xdotool({"type", "--delay", "20", "echo after-clear"});
  Picture screen;
  long differing = -1;
  ASSERT_TRUE(shows([&] {
    if (row_ink(0) < 15 * 4) return false;  // the typed text is not all there yet
    screen = screen_picture();
    if (screen.width != frame.width || screen.height != frame.height) return false;
    differing = 0;
    for (int y = 0; y < frame.height; ++y)
      for (int x = 0; x < frame.width; ++x)
        if (frame.at(x, y) != screen.at(x, y)) ++differing;
    return differing == 0;
  })) << differing << " pixels differ between the frame and the window; " << log_text();
}

TEST_F(TerminalWindowTest, WindowResizeReachesTheShellsTerminal) {
  start();
  auto expected_size = [&](int width, int height) {
    // The tab strip (37 high) above the deck; panel margins 14 and 12 and
    // 7 more above the tile for its header buttons; the tile's frame 10 on
    // the sides and below, 14 above; the grid's margin 4 on each side.
    int cols = (width - 2 * 14 - 2 * 10 - 8) / cell_w_;
    int rows = (height - 37 - 2 * 12 - 7 - 14 - 10 - 8) / cell_h_;
    return std::to_string(rows) + " " + std::to_string(cols) + "\n";
  };
  ASSERT_TRUE(wait_until([&] { return !photograph().rgba.empty(); }));
  EXPECT_EQ(shell_terminal_size(), expected_size(1100, 720)) << log_text();

  xdotool({"windowsize", "--sync", window_, "800", "500"});
  // The grid follows in the next frame the resize causes.
  std::string reported;
  ASSERT_TRUE(wait_until([&] {
    reported = shell_terminal_size();
    return reported == expected_size(800, 500);
  })) << reported << log_text();
}

TEST_F(TerminalWindowTest, DraggedSelectionIsCopiedToTheClipboard) {
  start();
  Rgb foreground = rgb_of(theme_.term_fg);
  std::optional<GridPlace> place = wait_for_prompt();
  ASSERT_TRUE(place) << "no prompt; " << log_text();
  type_line("echo hello-tolvane");
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    return row_pixels_in(picture, *place, 2, foreground) > 0;
  }));

  // Press on the left half of the output's first cell, drag to the right
  // half of its last, release; the selection shows in the selection colour.
  // Pointer moves go through the XTest device, as a real mouse's do, so at
  // screen places: the window's place plus the point in the picture.
  auto to_cell = [&](int row, int col, float fraction) {
    move_pointer(place->origin_x + col * cell_w_ + static_cast<int>(cell_w_ * fraction),
                 place->origin_y + row * cell_h_ + cell_h_ / 2);
  };
  to_cell(1, 0, 0.2f);
  xdotool({"mousedown", "1"});
  to_cell(1, 6, 0.5f);
  to_cell(1, 12, 0.8f);
  Rgb selection = rgb_of(theme_.selection_bg);
  ASSERT_TRUE(wait_until([&] { return row_pixels_in(photograph(), *place, 1, selection) > 0; })) << log_text();
  xdotool({"mouseup", "1"});

  // Ctrl+Shift+C copies without interrupting.
  std::string copied;
  ASSERT_TRUE(wait_until([&] {
    xdotool({"key", "ctrl+shift+c"});
    copied = x_tool({"xclip", "-o", "-selection", "clipboard"}).out;
    return !copied.empty();
  })) << log_text();
  EXPECT_EQ(copied, "hello-tolvane");
  Picture still = photograph();
  EXPECT_GT(row_pixels_in(still, *place, 1, selection), 0) << "copying keeps the selection";

  // A click without a drag clears it.
  xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] { return row_pixels_in(photograph(), *place, 1, selection) == 0; }));
}

TEST_F(TerminalWindowTest, RightClickMenuCopyIsInertWithoutSelectionAndSelectAllTakesEveryLine) {
  start();
  Rgb foreground = rgb_of(theme_.term_fg);
  std::optional<GridPlace> place = wait_for_prompt();
  ASSERT_TRUE(place) << "no prompt; " << log_text();
  type_line("echo hello-tolvane");
  ASSERT_TRUE(wait_until([&] { return row_pixels_in(photograph(), *place, 2, foreground) > 0; }));

  // The toolkit takes the pointer's place from the frame the move makes;
  // click_at's photograph guarantees that frame before the click.
  // The menu is the raised panel's colour; its entries are Copy, Paste, a
  // separator and Select all, top to bottom, one text line each. Its
  // extent, first to last pixel:
  const Rgb menu_fill = rgb_of(theme_.bg_modal);
  struct Extent {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  auto open_menu = [&](Extent& box) {
    click_at(place->origin_x + 5 * cell_w_, place->origin_y + 5 * cell_h_, "3");
    return wait_until([&] {
      std::optional<Box> found = menu_box(*place);
      if (!found) return false;
      box = Extent{found->x0, found->y0, found->x1 - 1, found->y1 - 1};
      return box.x1 - box.x0 >= 140 && box.y1 - box.y0 > 40;
    });
  };

  // Without a selection, Copy is greyed: clicking it copies nothing.
  Extent box;
  ASSERT_TRUE(open_menu(box)) << log_text();
  int line = (box.y1 - box.y0) / 5;
  click_at(box.x0 + 40, box.y0 + line, "1");
  EXPECT_TRUE(x_tool({"xclip", "-o", "-selection", "clipboard"}).out.empty());
  // The greyed entry leaves the menu open; a click beside it closes it.
  click_at(place->x1 - 40, place->y1 - 40, "1");
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    return picture.at(box.x0 + 2, (box.y0 + box.y1) / 2) != menu_fill;
  }));

  // Select all, then the copy chord: every line from the history's oldest.
  ASSERT_TRUE(open_menu(box)) << log_text();
  click_at(box.x0 + 40, box.y1 - line, "1");
  Rgb selection = rgb_of(theme_.selection_bg);
  ASSERT_TRUE(wait_until([&] { return row_pixels_in(photograph(), *place, 0, selection) > 0; })) << log_text();
  std::string copied;
  ASSERT_TRUE(wait_until([&] {
    xdotool({"key", "ctrl+shift+c"});
    copied = x_tool({"xclip", "-o", "-selection", "clipboard"}).out;
    return !copied.empty();
  }));
  EXPECT_EQ(copied.substr(0, 34), "$ echo hello-tolvane\nhello-tolvane") << copied;
}

TEST_F(TerminalWindowTest, CharactersAboveU_FFFFShowInColourAcrossTwoCells) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"))
    GTEST_SKIP() << "no colour emoji face installed (fonts-noto-color-emoji)";
  start();
  Rgb foreground = rgb_of(theme_.term_fg);
  std::optional<GridPlace> place = wait_for_prompt();
  ASSERT_TRUE(place) << "no prompt; " << log_text();
  // U+1F600 (a yellow face), then "x": typed as octal escapes, so only
  // ASCII goes through the keyboard.
  type_line("printf '\\360\\237\\230\\200x\\n'");
  Picture after;
  ASSERT_TRUE(wait_until([&] {
    after = photograph();
    return row_pixels_in(after, *place, 2, foreground) > 0;
  })) << log_text();
  auto warm_pixels = [&](int col) {
    int count = 0;
    int x0 = place->origin_x + col * cell_w_, y0 = place->origin_y + cell_h_;
    for (int y = y0; y < y0 + cell_h_; ++y)
      for (int x = x0; x < x0 + cell_w_; ++x) {
        Rgb p = after.at(x, y);
        if (p.r > 180 && p.g > 110 && p.b < 110) ++count;
      }
    return count;
  };
  // The face spans both cells of the wide character; "x" follows in the third.
  EXPECT_GT(warm_pixels(0), 10);
  EXPECT_GT(warm_pixels(1), 10);
  EXPECT_EQ(warm_pixels(2), 0);
  const int typed_x = 26;  // "$ printf '" and four octal escapes come before it
  EXPECT_EQ(cell_pixels(after, *place, 1, 2), cell_pixels(after, *place, 0, typed_x)) << "x after the face";
}

TEST_F(TerminalWindowTest, WheelScrollsIntoTheHistoryAndTheLiveLabelComesBack) {
  start();
  std::optional<GridPlace> place = wait_for_prompt();
  ASSERT_TRUE(place) << "no prompt; " << log_text();
  type_line("seq 1 100");
  const int last_row = (place->y1 - place->origin_y) / cell_h_ - 1;
  auto same_grid = [&](const Picture& a, const Picture& b) {
    for (int row = 0; row <= last_row; ++row)
      for (int col = 0; col < 10; ++col)
        if (cell_pixels(a, *place, row, col) != cell_pixels(b, *place, row, col)) return false;
    return true;
  };
  // The output is over once the new prompt's cursor stands after "$ " on
  // the last row and the grid holds still. While the numbers still come,
  // the cursor is on the last row too, at its start: a picture taken then
  // is not the live output the label leads back to.
  auto prompt_cursor = [&](const Picture& picture) {
    const int x0 = place->origin_x + 2 * cell_w_, y0 = place->origin_y + last_row * cell_h_;
    return program_window::pixels_in(picture, Box{x0, y0, x0 + cell_w_, y0 + cell_h_}, rgb_of(theme_.cursor)) ==
           cell_w_ * cell_h_;
  };
  Picture live, earlier;
  ASSERT_TRUE(wait_until([&] {
    earlier = live;
    live = photograph();
    return prompt_cursor(live) && earlier.width == live.width && same_grid(earlier, live);
  })) << log_text();

  point_at((place->x0 + place->x1) / 2, (place->y0 + place->y1) / 2);
  xdotool({"click", "--repeat", "3", "4"});  // three notches up
  Picture scrolled;
  ASSERT_TRUE(wait_until([&] {
    scrolled = photograph();
    return !same_grid(scrolled, live);
  })) << log_text();
  // The cursor (after the prompt "$ ") went down out of sight; the label
  // leading back shows in the accent colour at the bottom right, left of
  // the scroll track.
  EXPECT_NE(cell_pixels(scrolled, *place, last_row, 2), cell_pixels(live, *place, last_row, 2));
  Rgb accent = rgb_of(theme_.neon);
  auto accent_like = [&](Rgb p) {  // the label's text is smoothed: near the accent, not on it
    return std::abs(p.r - accent.r) < 40 && std::abs(p.g - accent.g) < 60 && std::abs(p.b - accent.b) < 60 &&
           p.g > 120;
  };
  int lx0 = place->x1, ly0 = place->y1, lx1 = -1, ly1 = -1;
  for (int y = (place->y0 + place->y1) / 2; y < place->y1 - 10; ++y)  // inside the tile's frame
    for (int x = (place->x0 + place->x1) / 2; x < place->x1 - 10 - 8; ++x)
      if (accent_like(scrolled.at(x, y))) {
        lx0 = std::min(lx0, x);
        ly0 = std::min(ly0, y);
        lx1 = std::max(lx1, x);
        ly1 = std::max(ly1, y);
      }
  ASSERT_GT(lx1, lx0) << "no \"live\" label";

  point_at((lx0 + lx1) / 2, (ly0 + ly1) / 2);
  xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] { return same_grid(photograph(), live); })) << "back at the live output";
}

TEST_F(TerminalWindowTest, PasteFromTheMenuAndFromTheChordReachesTheShell) {
  start();
  std::optional<GridPlace> place = wait_for_prompt();
  ASSERT_TRUE(place) << "no prompt; " << log_text();
  ASSERT_TRUE(set_clipboard("echo from-menu > menu.txt"));
  const Rgb menu_fill = rgb_of(theme_.bg_modal);
  click_at(place->origin_x + 5 * cell_w_, place->origin_y + 5 * cell_h_, "3");
  int y0 = 0, y1 = 0, x0 = 0;  // the menu's first and last pixels
  ASSERT_TRUE(wait_until([&] {
    std::optional<Box> found = menu_box(*place);
    if (!found) return false;
    x0 = found->x0;
    y0 = found->y0;
    y1 = found->y1 - 1;
    return y1 - y0 > 40;
  })) << log_text();
  // Paste is the second of the entries (Copy, Paste, a separator, Select all).
  click_at(x0 + 40, y0 + (y1 - y0) * 13 / 25, "1");
  // The menu's choice is carried out in the frame that closes it; the line
  // is ended only after that.
  ASSERT_TRUE(wait_until([&] { return photograph().at(x0 + 2, (y0 + y1) / 2) != menu_fill; }));
  xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return testkit::read_file(home_ / "menu.txt") == "from-menu\n"; })) << log_text();

  ASSERT_TRUE(set_clipboard("echo from-chord > chord.txt"));
  xdotool({"key", "ctrl+v"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return testkit::read_file(home_ / "chord.txt") == "from-chord\n"; })) << log_text();
}

}  // namespace
}  // namespace tolvane
