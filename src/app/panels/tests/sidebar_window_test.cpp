// The tabs sidebar in the real program under a private X server: from the
// threshold on it replaces the strip, folded to its rail at first; its edge
// dragged out unfolds it and dragged below 110 folds it, the fold button
// folds and unfolds, and each change is saved in [app]; a double click
// renames (Escape cancels, Enter commits); the row menu minimizes, brings
// back and closes. Pictures from the program's snapshot camera, keys and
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

class SidebarWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    write_config("[app]\ncommand_bar = false\nactivity_panel = false\nmetrics_panel = false\nsidebar_threshold = 2\n");
    std::string tabs, cells;
    for (int i = 0; i < 3; ++i) {
      const fs::path folder = home_ / ("f" + std::to_string(i));
      fs::create_directories(folder);
      tabs += (i ? "," : "") + std::string(R"({"kind": "shell", "cwd": ")") + folder.string() +
              R"(", "user_title": null, "last_command": null})";
      cells += (i ? "," : "") + std::string(R"({"tab": )") + std::to_string(i) + R"(, "weight": 1.0})";
    }
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_, R"({"version": 1, "tabs": [)" + tabs +
                                           R"(], "deck": {"rows": [{"weight": 1.0, "cells": [)" + cells +
                                           R"(]}]}, "active": 0})");
  }

  std::string config_text() const { return testkit::read_file(config_); }
  bool config_has(const std::string& line) const { return config_text().find(line) != std::string::npos; }

  // How far the panel's fill reaches along the middle line from the left.
  int panel_width(const Picture& picture) const {
    if (picture.width == 0) return -1;
    const int y = picture.height / 2;
    int x = 0;
    while (x < picture.width && program_window::near(picture.at(x, y), rgb_of(theme_.bg_panel), 3)) ++x;
    return x;
  }
  bool panel_is(const std::function<bool(int)>& wanted) {
    return wait_until([&] { return wanted(panel_width(photograph())); });
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    auto parsed = nlohmann::json::parse(testkit::read_file(session_file_), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("tabs")) return out;
    for (const auto& tab : parsed["tabs"])
      out.push_back(tab.contains("user_title") && tab["user_title"].is_string() ? tab["user_title"].get<std::string>()
                                                                                : std::string());
    return out;
  }
  void keep(const std::string& name) const {
    if (const char* folder = std::getenv("TOLVANE_TEST_PICTURES"))
      fs::copy_file(shot_, fs::path(folder) / name, fs::copy_options::overwrite_existing);
  }
  void type(const std::string& text) const { testkit::xdotool({"type", "--delay", "20", text}); }
  void double_click_at(int x, int y) const {
    point_at(x, y);
    testkit::xdotool({"click", "1"});
    photograph();
    testkit::xdotool({"click", "1"});
    // The field shows in the next frame and takes the keyboard in the one after.
    photograph();
    photograph();
  }
  void open_menu(int x, int y) {
    click_at(x, y, "3");
    // The menu opens on the release, which the next frame sees.
    photograph();
    photograph();
  }
  int tiles_shown() {
    Picture picture = photograph();
    if (picture.width == 0) return -1;
    return static_cast<int>(
        program_window::runs_of(picture, rgb_of(theme_.term_bg), true, picture.height / 2, 60).size());
  }
};

TEST_F(SidebarWindowTest, RailDragFoldAndRename) {
  start();
  // Folded at first: the rail, 50 points.
  ASSERT_TRUE(panel_is([](int w) { return w >= 46 && w <= 50; })) << panel_width(photograph()) << log_text();
  keep("rail.png");
  const int mid = photograph().height / 2;
  drag({48, mid}, {260, mid}, "", 6);
  EXPECT_TRUE(wait_until([&] { return config_has("tabs_collapsed = false"); })) << config_text() << log_text();
  EXPECT_TRUE(panel_is([](int w) { return w > 200; })) << panel_width(photograph());
  keep("sidebar.png");

  // The fold button folds it and, on the rail, unfolds it.
  click_at(240, 19);
  EXPECT_TRUE(wait_until([&] { return config_has("tabs_collapsed = true"); })) << config_text();
  EXPECT_TRUE(panel_is([](int w) { return w <= 50; }));
  click_at(25, 19);
  EXPECT_TRUE(wait_until([&] { return config_has("tabs_collapsed = false"); })) << config_text();
  ASSERT_TRUE(panel_is([](int w) { return w > 200; }));

  // Double-click renames: Escape cancels, Enter commits.
  double_click_at(150, 115);
  photograph();
  key("ctrl+a");
  type("zzz");
  key("Escape");
  photograph();
  double_click_at(150, 73);
  photograph();
  key("ctrl+a");
  type("renamed");
  key("Return");
  EXPECT_TRUE(wait_until([&] { return !titles().empty() && titles()[0] == "renamed"; }))
      << testkit::read_file(session_file_) << log_text();
  ASSERT_EQ(titles().size(), 3u);
  EXPECT_EQ(titles()[1], "");

  // The row menu (it opens where it was asked for) minimizes, brings back
  // and closes the third tab.
  ASSERT_TRUE(wait_until([&] { return tiles_shown() == 3; }));
  open_menu(150, 157);
  click_at(183, 195);
  EXPECT_TRUE(wait_until([&] { return tiles_shown() == 2; })) << log_text();
  open_menu(150, 157);
  click_at(183, 195);  // "bring it back" in its place
  EXPECT_TRUE(wait_until([&] { return tiles_shown() == 3; })) << log_text();
  open_menu(150, 157);
  click_at(175, 215);
  EXPECT_TRUE(wait_until([&] { return titles().size() == 2; })) << log_text();
}

}  // namespace
}  // namespace tolvane
