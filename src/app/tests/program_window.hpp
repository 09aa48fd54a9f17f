// What every test of the real window shares: the program started under the
// private X server with folders, shell and log of its own, its window found
// and focused, pictures of it taken by its own snapshot camera and read
// back as pixels, and the keys and pointer driven through xdotool at screen
// places. Tests wait for conditions (a log line, a picture, a file), never
// for a fixed time.
#pragma once

#include "base/color.hpp"
#include "config/theme.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::program_window {

// Generous: the sanitizer build and a loaded machine start everything
// several times slower.
inline constexpr std::chrono::seconds default_patience{30};
inline constexpr std::chrono::milliseconds default_poll_step{50};

using Env = std::map<std::string, std::optional<std::string>>;

// The program built beside the test binary.
std::filesystem::path program_path();

// The environment the program runs in for a test: the private X server,
// its own folders and snapshot path, a plain shell with a "$ " prompt, and
// nothing of the user's theme, text size, shell start-up file or desktop bus.
Env program_env(const std::filesystem::path& tolvane_home, const std::filesystem::path& shot,
                const std::filesystem::path& home, const std::string& shell = "/bin/sh");

// Polls `condition` until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration limit = default_patience,
                std::chrono::steady_clock::duration step = default_poll_step);

// The visible window titled exactly `name`, of `pid` when given; empty when
// none shows within `limit` or the process ends first.
std::string find_window(const std::string& name, std::optional<pid_t> pid, std::chrono::steady_clock::duration limit);

// The window's place on the screen and its size, as the X server has them.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
WindowGeometry window_geometry(const std::string& window);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A theme colour as the pixels on screen show it (straight alpha).
Rgb rgb_of(Color color);

// Within `tolerance` on every channel.
bool near(Rgb got, Rgb want, int tolerance);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  bool is(int x, int y, Color color) const { return at(x, y) == rgb_of(color); }
};

// The PNG at `path`; an empty picture when it cannot be read.
Picture read_picture(const std::filesystem::path& path);

// Asks the running program for a picture of its window (TOLVANE_SNAPSHOT
// set to `shot`) and reads it once the program has taken the request.
Picture photograph(const std::filesystem::path& shot, std::chrono::steady_clock::duration limit = default_patience);

// A rectangle of pixels, right and bottom excluded.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The whole picture as a box.
inline Box whole(const Picture& picture) { return {0, 0, picture.width, picture.height}; }

// Pixels in exactly `color` inside the box (clipped to the picture).
int pixels_in(const Picture& picture, Box box, Rgb color);

// The pixels inside the box (clipped to the picture) as a comparable string.
std::string box_pixels(const Picture& picture, Box box);

// The smallest box holding every pixel of the area for which `wanted`
// holds; none when there is none.
std::optional<Box> bounds_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted);

// The bands of the area (clipped to the picture) holding pixels for which
// `wanted` holds, top to bottom: rows holding such pixels, split where three
// or more rows hold none; each as wide as its widest row.
std::vector<Box> bands_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted);

// The lowest band of the area (clipped to the picture) holding pixels for
// which `wanted` holds: up from the lowest row holding such pixels while one
// of it and the two rows above holds some, at most `max_rows` rows; its
// bounds, or none when no row holds any.
std::optional<Box> lowest_band_of(const Picture& picture, Box area, const std::function<bool(Rgb)>& wanted,
                                  int max_rows = std::numeric_limits<int>::max());

// The stretches of `color` along one line of a picture (a row when
// `horizontal`, else a column), as [first, last] pixels, leaving out those
// shorter than `min_length`.
std::vector<std::pair<int, int>> runs_of(const Picture& picture, Rgb color, bool horizontal, int at, int min_length);

// A held proposal's explanation box in the area: the tallest stretch of
// the panel colour there more than 30 rows high and 100 columns wide (a
// scroll bar's track is narrower), inside its border; none while no box
// shows.
std::optional<Box> explanation_box(const Picture& picture, Box area, Color panel);

// The buttons under a box: the texts of the first row below it (what is
// not the fill, between the box's left edge and `right`), split where a
// gap of 18 pixels or more parts them (wider than a blank); left to right.
std::vector<Box> button_labels(const Picture& picture, const Box& box, int right, Color fill);

// `config` with `key = value` put into its [app] section (made when
// missing) unless the text names the key already.
std::string with_app_key(std::string config, std::string_view key, std::string_view value);

// The terminal's cell size at the program's default text size.
struct CellSize {
  int width = 0, height = 0;
};
CellSize default_cell_size();

// The program in a window of its own for one test: a temporary folder for
// its settings, its HOME, its log and its pictures; stopped after the test.
class ProgramWindowTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Writes config.toml (before start); most tests turn the command bar off,
  // whose own terminal would be one more tile and terminal area.
  void write_config(const std::string& text);
  void write_config_without_command_bar() { write_config("[app]\ncommand_bar = false\n"); }

  // Starts the program with the test environment changed by `env`, waits
  // for its window and, with `focus`, gives it the keyboard as a window
  // manager's click would (there is none). Fails the test when no window
  // shows.
  void start(const Env& env = {}, const std::vector<std::string>& args = {}, bool focus = true);
  // Starts the program without waiting for anything.
  void spawn_program(const Env& env = {}, const std::vector<std::string>& args = {});
  // The program's window, waited for; empty when it never shows.
  std::string wait_for_window();
  void focus_window();

  std::string log_text() const;
  bool logged(const std::string& text) const;
  // Whether a line holding `text` was logged at warning level.
  bool logged_as_warning(const std::string& text) const;
  bool wait_until(const std::function<bool()>& condition) const {
    return program_window::wait_until(condition, patience_);
  }
  Picture photograph() const { return program_window::photograph(shot_, patience_); }

  // Keys and text through the XTest device, as a real keyboard's come, to
  // the focused window.
  void key(const std::string& chord) const;
  void type_line(const std::string& text, int delay_ms = 20) const;
  // Puts `text` on the private screen's clipboard, as copying it in
  // another program does; whether the clipboard serves it within the
  // patience.
  bool set_clipboard(const std::string& text) const;
  // The shell's terminal size as `stty size` writes it ("rows cols\n"),
  // typed into the tab in front; empty when it never answers. An answer
  // also shows that the shell reads commands again.
  std::string shell_terminal_size();

  // Pointer places are points of the window (of its pictures); moves go
  // through the XTest device, at screen places. A photograph after a move
  // guarantees a frame has seen the pointer there.
  void move_pointer(int x, int y) const;
  void point_at(int x, int y) const;
  void click_at(int x, int y, const std::string& button = "1") const;
  // A card in the picture: the bounds of the modal colour's fill; none
  // while no card shows.
  std::optional<Box> card(const Picture& picture) const;
  // Clicks the first answer of a card (a box in the modal colour): the left
  // end of the lowest line drawn on it, its answer row ("allow", then "not
  // now"). False when the card shows no such row.
  bool click_card_answer(const Box& card) const;
  // Opens the vesk included with the program under `slug` from the store
  // (Alt+Shift+S), as a person does: the store's list scrolled a notch at
  // a time, its rows told apart by their "open" buttons in the store's
  // order, that row's "open" pressed, and its review card allowed once
  // the card can take the answer. Fails the test when any step does not
  // come.
  void open_included_vesk(std::string_view slug);
  // What the vesks have stored, as the program keeps it on disk: every
  // store file of the vesks' state folder, one after the other.
  std::string vesk_state_text() const;
  // Presses the primary button at `from`, moves in `steps` equal steps to
  // `to` with a frame after each, and releases there; `modifier` (an
  // xdotool key name, or empty) is held from before the press until after
  // the release. `while_held` runs after each step with the pointer's place.
  void drag(std::array<int, 2> from, std::array<int, 2> to, const std::string& modifier, int steps = 4,
            const std::function<void(std::array<int, 2>)>& while_held = {}) const;

  // Asks the window to close as a window manager's close button does.
  void close_through_window_manager() const;
  // Clicks the quit dialog's first button ("quit") once the close request
  // has asked, and waits for the program to end; its exit status.
  std::optional<int> quit_through_the_dialog();
  // Whether the program has ended (and is reaped).
  bool ended();

  testkit::TempDir dir_;
  std::filesystem::path tolvane_home_, home_, config_, session_file_, log_, shot_;
  Theme theme_;
  std::chrono::steady_clock::duration patience_ = default_patience;
  pid_t pid_ = -1;
  std::string window_;
};

}  // namespace tolvane::program_window
