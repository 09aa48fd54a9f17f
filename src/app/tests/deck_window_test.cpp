// The deck in the real program under a private X server: a second tab
// opened with its chord shows a second tile, a closed tab leaves its tile
// and comes back with the reopen chord with its shell still running. The
// shell is /bin/sh; the pictures come from the program's own snapshot
// camera and the keys from xdotool.
#include "theme.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include "app/tests/window_pictures.hpp"

#include <testkit/desktop.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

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
using testkit::xdotool;
using window_pictures::Picture;
using window_pictures::program_path;
using window_pictures::Rgb;
using window_pictures::rgb_of;

bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = patience) {
  return window_pictures::wait_until(condition, limit, poll_step);
}


// Tiles are filled with the terminal background; a line across the deck
// crosses each tile of that line once. Runs shorter than this are glyphs.
constexpr int min_tile_run = 60;

int runs_of(const Picture& picture, Rgb color, bool horizontal, int at) {
  int runs = 0, length = 0;
  int end = horizontal ? picture.width : picture.height;
  for (int i = 0; i <= end; ++i) {
    bool in = i < end && (horizontal ? picture.at(i, at) : picture.at(at, i)) == color;
    if (in) {
      ++length;
    } else {
      if (length >= min_tile_run) ++runs;
      length = 0;
    }
  }
  return runs;
}

class DeckWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(x_server().display().empty()) << "Xvfb did not start";
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    log_ = dir_.path() / "log.txt";
    shot_ = dir_.path() / "shot.png";
    auto theme = theme_from_toml(builtin_theme_text(default_theme_name));
    ASSERT_TRUE(theme.has_value());
    theme_ = *theme;
    // The command bar's own terminal would count as one more tile.
    fs::create_directories(dir_.path() / "tolvane" / "config" / "tolvane");
    testkit::write_file(dir_.path() / "tolvane" / "config" / "tolvane" / "config.toml",
                        "[app]\ncommand_bar = false\n");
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

  // The tiles the deck shows: the most tile-wide runs of the terminal
  // background along the middle lines of the picture.
  int tiles_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return -1;
    Rgb background = rgb_of(theme_.term_bg);
    return std::max(runs_of(picture, background, true, picture.height / 2),
                    runs_of(picture, background, false, picture.width / 2));
  }

  // The quit dialog's magenta frame crosses the middle of the window 80
  // points above its centre.
  bool dialog_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return false;
    Rgb magenta = rgb_of(theme_.magenta);
    for (int y = picture.height / 2 - 85; y <= picture.height / 2 - 75; ++y) {
      Rgb p = picture.at(picture.width / 2, y);
      if (std::abs(p.r - magenta.r) < 40 && std::abs(p.g - magenta.g) < 40 && std::abs(p.b - magenta.b) < 40)
        return true;
    }
    return false;
  }

  bool shows_tiles(int n) {
    return wait_until([&] { return tiles_shown() == n; });
  }

  // Asks the window to close as a window manager's close button does.
  void close_through_window_manager() { testkit::request_window_close(window_); }

  // Through the XTest device, as a real keyboard's keys come, to the
  // focused window.
  void key(const std::string& chord) { xdotool({"key", chord}); }

  void type_line(const std::string& text) {
    xdotool({"type", "--delay", "20", text});
    xdotool({"key", "Return"});
  }

  testkit::TempDir dir_;
  fs::path home_, log_, shot_;
  Theme theme_;
  pid_t pid_ = -1;
  std::string window_;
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
  EXPECT_TRUE(wait_until([&] { return fs::exists(seen) && testkit::read_file(seen) == "[kept-while-closed]\n"; }))
      << (fs::exists(seen) ? testkit::read_file(seen) : std::string("no file")) << "\n" << log_text();
}

TEST_F(DeckWindowTest, CloseRequestAsksFirstAndItsEscapeNeverReachesTheShell) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  // Every byte the shell's terminal gets from here on lands in a file.
  fs::path keys = home_ / "keys";
  type_line("cat -v > " + keys.string());
  // Keys that arrive while the dialog is open are not the shell's: wait
  // for the command to run before asking to close.
  ASSERT_TRUE(wait_until([&] { return fs::exists(keys); })) << log_text();
  close_through_window_manager();
  ASSERT_TRUE(wait_until([&] { return dialog_shown(); })) << log_text();
  EXPECT_NE(log_text().find("close_requested from OS — asking first"), std::string::npos) << log_text();
  key("Escape");
  // The dialog goes; the window stays, and so does its tile.
  ASSERT_TRUE(wait_until([&] { return !dialog_shown(); })) << log_text();
  EXPECT_TRUE(shows_tiles(1)) << log_text();
  EXPECT_NE(waitpid(pid_, nullptr, WNOHANG), pid_);
  type_line("x");
  key("ctrl+d");
  EXPECT_TRUE(wait_until([&] { return fs::exists(keys) && testkit::read_file(keys) == "x\n"; }))
      << (fs::exists(keys) ? testkit::read_file(keys) : std::string("no file")) << "\n" << log_text();
}

TEST_F(DeckWindowTest, QuitButtonEndsTheProgram) {
  start();
  ASSERT_TRUE(shows_tiles(1)) << log_text();
  close_through_window_manager();
  ASSERT_TRUE(wait_until([&] { return log_text().find("asking first") != std::string::npos; })) << log_text();
  std::string geometry = xdotool({"getwindowgeometry", "--shell", window_});
  auto value_of = [&](const std::string& name) {
    auto at = geometry.find(name + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + name.size() + 1));
  };
  xdotool({"mousemove", std::to_string(value_of("X") + 380), std::to_string(value_of("Y") + 339)});
  photograph();  // a frame has seen the pointer over the button
  xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) << log_text();
  pid_ = -1;
}

}  // namespace
}  // namespace tolvane
