// The finders in the real program under a private X server, as a new user
// meets them: the palette runs "Zoom this tile" and its Enter never reaches
// the shell; its keyboard reference opens and Escape closes it; the
// switcher jumps to a tab by its folder, brings a closed tab back and ends
// one with a middle click; the konami sequence unlocks the pixel look. The
// pictures come from the program's own snapshot camera, the keys and the
// pointer from xdotool.
#include "app/tests/program_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using program_window::Picture;
using program_window::rgb_of;
using program_window::runs_of;

constexpr int min_tile_run = 60;

class FindersWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\n");
  }

  // Shells in the folders, one row each, the first one active.
  void seed_shells(const std::vector<fs::path>& folders) {
    std::string tabs, cells;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      fs::create_directories(folders[i]);
      tabs += (i ? "," : "") + std::string(R"({"kind": "shell", "cwd": ")") + folders[i].string() +
              R"(", "user_title": null, "last_command": null})";
      cells += (i ? "," : "") + std::string(R"({"tab": )") + std::to_string(i) + R"(, "weight": 1.0})";
    }
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_, R"({"version": 1, "tabs": [)" + tabs + R"(], "deck": {"rows": [{"weight": 1.0, "cells": [)" +
                                           cells + R"(]}]}, "active": 0})");
  }

  nlohmann::json session() const {
    auto parsed = nlohmann::json::parse(testkit::read_file(session_file_), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
  std::size_t saved_tabs() const {
    const nlohmann::json s = session();
    return s.contains("tabs") && s["tabs"].is_array() ? s["tabs"].size() : 0;
  }
  int saved_active() const {
    const nlohmann::json s = session();
    return s.contains("active") && s["active"].is_number_integer() ? s["active"].get<int>() : -1;
  }

  int tiles_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return -1;
    return static_cast<int>(runs_of(picture, rgb_of(theme_.term_bg), true, picture.height / 2, min_tile_run).size());
  }

  // A finder's frame crosses the middle column 80 points below the top.
  bool frame_at_top(const Picture& picture, Color stroke) const {
    if (picture.width == 0) return false;
    for (int y = 76; y <= 84; ++y)
      if (program_window::near(picture.at(picture.width / 2, y), rgb_of(stroke), 40)) return true;
    return false;
  }
  bool shows_frame(Color stroke) {
    return wait_until([&] { return frame_at_top(photograph(), stroke); });
  }
  bool frame_gone(Color stroke) {
    return wait_until([&] { return !frame_at_top(photograph(), stroke); });
  }

  void type(const std::string& text) const { testkit::xdotool({"type", "--delay", "20", text}); }

  fs::path record_the_shells_input() {
    fs::path keys = home_ / "keys";
    type_line("cat -v > " + keys.string());
    EXPECT_TRUE(wait_until([&] { return fs::exists(keys); })) << log_text();
    return keys;
  }

  std::string config_text() const { return testkit::read_file(config_); }

  // Keeps the last picture for a person to look at when TOLVANE_TEST_PICTURES names a folder.
  void keep(const std::string& name) const {
    if (const char* folder = std::getenv("TOLVANE_TEST_PICTURES"))
      fs::copy_file(shot_, fs::path(folder) / name, fs::copy_options::overwrite_existing);
  }

  // The status group's width: from the bar's right padding leftwards to
  // the last ink before a gap wider than any between its parts.
  int status_group_width(const Picture& picture) const {
    auto ink = [&](int x) {
      for (int y = 8; y < 30; ++y)
        if (!program_window::near(picture.at(x, y), rgb_of(theme_.bg_bar), 12)) return true;
      return false;
    };
    int last = picture.width - 14;
    for (int x = picture.width - 15; x > 0 && last - x <= 24; --x)
      if (ink(x)) last = x;
    return picture.width - 14 - last;
  }
};

TEST_F(FindersWindowTest, PaletteZoomsTheTileAndItsEnterNeverReachesTheShell) {
  seed_shells({home_ / "one", home_ / "two"});
  start();
  ASSERT_TRUE(wait_until([&] { return tiles_shown() == 2; })) << log_text();
  const fs::path keys = record_the_shells_input();

  key("ctrl+shift+k");
  ASSERT_TRUE(shows_frame(theme_.neon)) << log_text();
  type("zoom");
  key("Return");
  EXPECT_TRUE(wait_until([&] { return logged("deck :: zoom on tab"); })) << log_text();
  EXPECT_TRUE(frame_gone(theme_.neon));
  EXPECT_TRUE(wait_until([&] { return tiles_shown() == 1; })) << log_text();

  // The shell's line starts empty: the palette's Enter never reached it.
  type_line("x");
  EXPECT_TRUE(wait_until([&] { return testkit::read_file(keys) == "x\n"; }))
      << "[" << testkit::read_file(keys) << "]\n" << log_text();
}

TEST_F(FindersWindowTest, KeyboardReferenceOpensFromThePaletteAndEscapeClosesIt) {
  start();
  key("ctrl+shift+k");
  ASSERT_TRUE(shows_frame(theme_.neon)) << log_text();
  type("keyboard reference");
  key("Return");
  // The reference takes the palette's place, framed in magenta.
  EXPECT_TRUE(shows_frame(theme_.magenta)) << log_text();
  key("Escape");
  EXPECT_TRUE(frame_gone(theme_.magenta)) << log_text();
  // Reopened, the palette shows its list again.
  key("ctrl+shift+k");
  EXPECT_TRUE(shows_frame(theme_.neon)) << log_text();
  keep("palette.png");
  key("Escape");
  EXPECT_TRUE(frame_gone(theme_.neon)) << log_text();
}

TEST_F(FindersWindowTest, TopBarStatusGroupGrowsWithTheWindow) {
  start();
  std::vector<int> widths;
  for (int window_width : {560, 700, 900}) {
    testkit::xdotool({"windowsize", window_, std::to_string(window_width), "600"});
    Picture picture;
    ASSERT_TRUE(wait_until([&] {
      picture = photograph();
      return picture.width == window_width;
    })) << window_width;
    keep("top-bar-" + std::to_string(window_width) + ".png");
    widths.push_back(status_group_width(picture));
  }
  // The bar's state alone, then the palette's chord, then the switcher's.
  EXPECT_LT(widths[0], 200) << widths[0];
  EXPECT_GT(widths[1], widths[0] + 100) << widths[1];
  EXPECT_GT(widths[2], widths[1] + 100) << widths[2];
}

TEST_F(FindersWindowTest, SwitcherJumpsByFolderBringsBackAClosedTabAndEndsOne) {
  seed_shells({home_ / "alpha-one", home_ / "bravo-two", home_ / "charlie-three"});
  start();
  ASSERT_TRUE(wait_until([&] { return tiles_shown() == 3; })) << log_text();

  key("ctrl+shift+p");
  ASSERT_TRUE(shows_frame(theme_.magenta)) << log_text();
  type("charlie");
  photograph();
  keep("switcher.png");
  key("Return");
  EXPECT_TRUE(frame_gone(theme_.magenta));
  EXPECT_TRUE(wait_until([&] { return saved_active() == 2; })) << testkit::read_file(session_file_);

  // Closed, it is listed after the open tabs and Enter brings it back.
  key("ctrl+shift+w");
  ASSERT_TRUE(wait_until([&] { return saved_tabs() == 2; })) << log_text();
  key("ctrl+shift+p");
  ASSERT_TRUE(shows_frame(theme_.magenta)) << log_text();
  type("charlie");
  key("Return");
  EXPECT_TRUE(wait_until([&] { return saved_tabs() == 3; })) << log_text();

  // A middle click on a closed one ends it: its shell goes, one line says so.
  key("ctrl+shift+w");
  ASSERT_TRUE(wait_until([&] { return saved_tabs() == 2; })) << log_text();
  key("ctrl+shift+p");
  ASSERT_TRUE(shows_frame(theme_.magenta)) << log_text();
  type("charlie");
  // The only match is the highlighted row: the first stretch under the
  // field filled evenly in something other than the window's own fill
  // (looked for between the row's title and its detail).
  Picture picture = photograph();
  int row_top = -1;
  const int x = picture.width / 2 + 50;
  for (int y = 130; y < 300 && row_top < 0; ++y) {
    const program_window::Rgb fill = picture.at(x, y);
    if (program_window::near(fill, rgb_of(theme_.bg_modal), 6)) continue;
    bool even = true;
    for (int dy = 1; dy < 20 && even; ++dy) even = picture.at(x, y + dy) == fill;
    if (even) row_top = y;
  }
  ASSERT_GE(row_top, 0) << "no highlighted row";
  click_at(picture.width / 2, row_top + 13, "2");
  EXPECT_TRUE(wait_until([&] { return logged("closed :: ended tab"); })) << log_text();
  key("Escape");
  EXPECT_TRUE(frame_gone(theme_.magenta));
  const std::string log = log_text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("closed :: ended tab"); at != std::string::npos; at = log.find("closed :: ended tab", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(saved_tabs(), 2u);
}

TEST_F(FindersWindowTest, KonamiUnlocksThePixelLookAndCtrlShiftBFlipsIt) {
  start();
  for (const char* name : {"Up", "Up", "Down", "Down", "Left", "Right", "Left", "Right", "b", "a"}) key(name);
  EXPECT_TRUE(wait_until([&] {
    const std::string text = config_text();
    return text.find("pixie_unlocked = true") != std::string::npos && text.find("pixie_active = true") != std::string::npos;
  })) << config_text() << log_text();
  key("ctrl+shift+b");
  EXPECT_TRUE(wait_until([&] { return config_text().find("pixie_active = false") != std::string::npos; }))
      << config_text();
}

}  // namespace
}  // namespace tolvane
