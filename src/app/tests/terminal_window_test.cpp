// The terminal tile in the real program under a private X server: a typed
// command and its output drawn in the theme's colours, a window resize
// reaching the shell's terminal size, a mouse selection copied to the
// clipboard, the right-click menu and pasting, a colour emoji across two
// cells, and the wheel scrolling into the history with the way back to the
// live output.
// The shell is /bin/sh; the pictures come from the program's own snapshot
// camera and the keys and pointer from xdotool.
#include "app/glyph_atlas.hpp"
#include "theme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include "app/tests/window_pictures.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

extern char** environ;

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the sanitizer build and a loaded machine start everything
// several times slower.
constexpr auto patience = 30s;
constexpr auto poll_step = 50ms;

using testkit::spawn;
using testkit::stop;
using testkit::x_server;
using testkit::x_tool;
using testkit::xdotool;
using window_pictures::Picture;
using window_pictures::program_path;
using window_pictures::Rgb;
using window_pictures::rgb_of;

bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return window_pictures::wait_until(condition, limit, poll_step);
}


// Where the grid is in a picture and how large its cells are.
struct GridPlace {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the tile: the terminal background's bounding box
  int origin_x = 0, origin_y = 0;      // the grid's first cell
  int cell_w = 0, cell_h = 0;
};

class TerminalWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start";
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    // The command bar's own terminal would be a second terminal area.
    fs::create_directories(dir_.path() / "tolvane" / "config" / "tolvane");
    testkit::write_file(dir_.path() / "tolvane" / "config" / "tolvane" / "config.toml", "[app]\ncommand_bar = false\n");
    log_ = dir_.path() / "log.txt";
    shot_ = dir_.path() / "shot.png";
    auto theme = theme_from_toml(builtin_theme_text(default_theme_name));
    ASSERT_TRUE(theme.has_value());
    theme_ = *theme;
    // The cell size the program measures at its default text size.
    app::GlyphAtlas atlas;
    atlas.set_size(16.0f, 1.0f);
    cell_w_ = static_cast<int>(atlas.cell_width());
    cell_h_ = static_cast<int>(atlas.cell_height());
  }
  void TearDown() override { stop(pid_); }

  void start() {
    pid_ = spawn({program_path().string()}, window_pictures::program_env(dir_.path() / "tolvane", shot_, home_), log_);
    ASSERT_GT(pid_, 0);
    window_ = wait_for_window();
    ASSERT_FALSE(window_.empty()) << log_text();
    // No window manager gives the focus: take it, as a click would.
    xdotool({"windowfocus", "--sync", window_});
  }

  std::string wait_for_window() { return window_pictures::find_program_window(pid_, patience); }

  std::string log_text() const { return testkit::read_file(log_); }

  Picture photograph() { return window_pictures::photograph(shot_, patience); }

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
    std::string out;
    int x0 = place.origin_x + col * place.cell_w, y0 = place.origin_y + row * place.cell_h;
    for (int y = y0; y < y0 + place.cell_h; ++y)
      for (int x = x0; x < x0 + place.cell_w; ++x) {
        Rgb p = picture.at(x, y);
        out += static_cast<char>(p.r);
        out += static_cast<char>(p.g);
        out += static_cast<char>(p.b);
      }
    return out;
  }

  // Pixels of a grid row in exactly the given colour.
  static int row_pixels_in(const Picture& picture, const GridPlace& place, int row, Rgb color) {
    int count = 0;
    int y0 = place.origin_y + row * place.cell_h;
    for (int y = y0; y < y0 + place.cell_h && y < picture.height; ++y)
      for (int x = place.origin_x; x < place.x1 - 14; ++x)  // inside the tile's frame
        if (picture.at(x, y) == color) ++count;
    return count;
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

  void type_line(const std::string& text) {
    xdotool({"type", "--delay", "20", text});
    xdotool({"key", "Return"});
  }

  testkit::TempDir dir_;
  fs::path home_, log_, shot_;
  Theme theme_;
  int cell_w_ = 0, cell_h_ = 0;
  pid_t pid_ = -1;
  std::string window_;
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
  fs::path size_file = home_ / "size.txt";
  auto expected_size = [&](int width, int height) {
    // The tab strip (37 high) above the deck; panel margins 14 and 12 and
    // 7 more above the tile for its header buttons; the tile's frame 10 on
    // the sides and below, 14 above; the grid's margin 4 on each side.
    int cols = (width - 2 * 14 - 2 * 10 - 8) / cell_w_;
    int rows = (height - 37 - 2 * 12 - 7 - 14 - 10 - 8) / cell_h_;
    return std::to_string(rows) + " " + std::to_string(cols) + "\n";
  };
  auto size_reported = [&] {
    fs::remove(size_file);
    type_line("stty size > size.txt");
    std::string text;
    wait_until([&] {
      text = testkit::read_file(size_file);
      return !text.empty();
    });
    return text;
  };
  ASSERT_TRUE(wait_until([&] { return !photograph().rgba.empty(); }));
  EXPECT_EQ(size_reported(), expected_size(1100, 720)) << log_text();

  xdotool({"windowsize", "--sync", window_, "800", "500"});
  // The grid follows in the next frame the resize causes.
  std::string reported;
  ASSERT_TRUE(wait_until([&] {
    reported = size_reported();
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
  std::string geometry = xdotool({"getwindowgeometry", "--shell", window_});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  int window_x = value_of("X"), window_y = value_of("Y");
  auto cell_point = [&](int row, int col, float fraction) {
    int x = window_x + place->origin_x + col * cell_w_ + static_cast<int>(cell_w_ * fraction);
    int y = window_y + place->origin_y + row * cell_h_ + cell_h_ / 2;
    return std::pair{std::to_string(x), std::to_string(y)};
  };
  auto [x0, y0] = cell_point(1, 0, 0.2f);
  auto [xm, ym] = cell_point(1, 6, 0.5f);
  auto [x1, y1] = cell_point(1, 12, 0.8f);
  xdotool({"mousemove", x0, y0});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", xm, ym});
  xdotool({"mousemove", x1, y1});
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

  std::string geometry = xdotool({"getwindowgeometry", "--shell", window_});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  int window_x = value_of("X"), window_y = value_of("Y");
  // The toolkit takes the pointer's place from the frame the move makes;
  // a photograph guarantees that frame before the click.
  auto click_at = [&](int x, int y, const std::string& button) {
    xdotool({"mousemove", std::to_string(window_x + x), std::to_string(window_y + y)});
    photograph();
    xdotool({"click", button});
  };
  // The menu is the raised panel's colour; its entries are Copy, Paste, a
  // separator and Select all, top to bottom, one text line each.
  Rgb menu_fill = rgb_of(theme_.bg_modal);
  struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  };
  auto open_menu = [&](Box& box) {
    click_at(place->origin_x + 5 * cell_w_, place->origin_y + 5 * cell_h_, "3");
    return wait_until([&] {
      Picture picture = photograph();
      box = Box{};
      for (int y = place->y0; y < place->y1; ++y)
        for (int x = place->x0; x < place->x1; ++x)
          if (picture.at(x, y) == menu_fill) {
            box.x0 = std::min(box.x0, x);
            box.y0 = std::min(box.y0, y);
            box.x1 = std::max(box.x1, x);
            box.y1 = std::max(box.y1, y);
          }
      return box.x1 - box.x0 >= 140 && box.y1 - box.y0 > 40;
    });
  };

  // Without a selection, Copy is greyed: clicking it copies nothing.
  Box box;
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
  // The screen is full once the last row holds the new prompt.
  const int last_row = (place->y1 - place->origin_y) / cell_h_ - 1;
  Picture live;
  ASSERT_TRUE(wait_until([&] {
    live = photograph();
    return row_pixels_in(live, *place, last_row, rgb_of(theme_.cursor)) > 0;
  })) << log_text();

  std::string geometry = xdotool({"getwindowgeometry", "--shell", window_});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  int window_x = value_of("X"), window_y = value_of("Y");
  auto point_at = [&](int x, int y) {
    xdotool({"mousemove", std::to_string(window_x + x), std::to_string(window_y + y)});
    photograph();  // a frame with the pointer there
  };
  auto same_grid = [&](const Picture& a, const Picture& b) {
    for (int row = 0; row <= last_row; ++row)
      for (int col = 0; col < 10; ++col)
        if (cell_pixels(a, *place, row, col) != cell_pixels(b, *place, row, col)) return false;
    return true;
  };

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
  // xclip keeps serving the clipboard from the background until another
  // program takes it or the X server goes; its output is closed so that
  // waiting for the command does not wait for that.
  auto set_clipboard = [&](const std::string& text) {
    fs::path file = dir_.path() / "clip.txt";
    testkit::write_file(file, text);
    x_tool({"sh", "-c", "xclip -selection clipboard \"$0\" >/dev/null 2>&1 </dev/null", file.string()});
    ASSERT_TRUE(wait_until([&] { return x_tool({"xclip", "-o", "-selection", "clipboard"}).out == text; }));
  };
  std::string geometry = xdotool({"getwindowgeometry", "--shell", window_});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  int window_x = value_of("X"), window_y = value_of("Y");
  auto click_at = [&](int x, int y, const std::string& button) {
    xdotool({"mousemove", std::to_string(window_x + x), std::to_string(window_y + y)});
    photograph();
    xdotool({"click", button});
  };

  set_clipboard("echo from-menu > menu.txt");
  Rgb menu_fill = rgb_of(theme_.bg_modal);
  click_at(place->origin_x + 5 * cell_w_, place->origin_y + 5 * cell_h_, "3");
  int y0 = 1 << 30, y1 = -1, x0 = 1 << 30;
  ASSERT_TRUE(wait_until([&] {
    Picture picture = photograph();
    for (int y = place->y0; y < place->y1; ++y)
      for (int x = place->x0; x < place->x1; ++x)
        if (picture.at(x, y) == menu_fill) {
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
          x0 = std::min(x0, x);
        }
    return y1 - y0 > 40;
  })) << log_text();
  // Paste is the second of the entries (Copy, Paste, a separator, Select all).
  click_at(x0 + 40, y0 + (y1 - y0) * 13 / 25, "1");
  // The menu's choice is carried out in the frame that closes it; the line
  // is ended only after that.
  ASSERT_TRUE(wait_until([&] { return photograph().at(x0 + 2, (y0 + y1) / 2) != menu_fill; }));
  xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return testkit::read_file(home_ / "menu.txt") == "from-menu\n"; })) << log_text();

  set_clipboard("echo from-chord > chord.txt");
  xdotool({"key", "ctrl+v"});
  xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return testkit::read_file(home_ / "chord.txt") == "from-chord\n"; })) << log_text();
}

}  // namespace
}  // namespace tolvane
