// Sessions across restarts of the real program under a private X server:
// three bash tabs, each moved to its own folder with a command run, come
// back after a close request in their folders with their last lines under
// the "earlier" divider and their command waiting at the prompt; the spill
// files are plain zstd; a program killed after an autosave comes back from
// that autosave. Keys come from xdotool, pictures from the program's own
// snapshot camera.
#include "shell/scrollback.hpp"
#include "state/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include "app/tests/program_window.hpp"

#include <testkit/testkit.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_window::Picture;

class SessionWindowTest : public program_window::ProgramWindowTest {
protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    // Three restarts of bash, each with a close that asks first.
    patience_ = 60s;
    for (const char* name : {"one", "two", "three"}) fs::create_directories(home_ / name);
  }

  // Closes the window as the window manager's close button asks, answers
  // the dialog with "quit", and waits for the program to finish.
  void quit() { ASSERT_EQ(quit_through_the_dialog(), 0) << log_text(); }

  // Brings another tab to the front for the next start.
  void bring_to_front_next_time(std::uint64_t position) {
    auto state = saved();
    ASSERT_TRUE(state);
    state->active = position;
    std::string text;
    write_session_state(*state, text);
    testkit::write_file(session_file_, text);
  }

  // The working folders of the program's child processes (its shells).
  std::set<std::string> shell_folders() const {
    std::set<std::string> folders;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::istringstream children(testkit::read_file(task.path() / "children"));
      for (std::string child; children >> child;) {
        auto folder = fs::read_symlink("/proc/" + child + "/cwd", error);
        if (!error) folders.insert(folder.string());
      }
    }
    return folders;
  }

  std::size_t replays_logged() const {
    const std::string log = log_text();
    std::size_t replays = 0;
    for (auto at = log.find("replaying last command"); at != std::string::npos;
         at = log.find("replaying last command", at + 1))
      ++replays;
    return replays;
  }

  // bash reports its folder before each prompt, as a user's shell set up
  // for a modern terminal does.
  void start() {
    ProgramWindowTest::start({{"SHELL", "/bin/bash"},
                              {"PROMPT_COMMAND", "printf '\\033]7;file://localhost%s\\007' \"$PWD\""},
                              {"HISTFILE", "/dev/null"}},
                             {}, false);
  }

  void write_session(const std::string& text) {
    fs::create_directories(session_file_.parent_path());
    testkit::write_file(session_file_, text);
  }

  std::optional<SessionState> saved() const {
    auto state = read_session_state(testkit::read_file(session_file_));
    if (!state) return std::nullopt;
    return std::move(*state);
  }

  // Three shells in the home folder, side by side in one row.
  void seed_three_shells() {
    const std::string home = home_.string();
    write_session(R"({"version": 1, "tabs": [)"
                  R"({"kind": "shell", "cwd": ")" + home + R"(", "user_title": null, "last_command": null},)"
                  R"({"kind": "shell", "cwd": ")" + home + R"(", "user_title": null, "last_command": null},)"
                  R"({"kind": "shell", "cwd": ")" + home + R"(", "user_title": null, "last_command": null}],)"
                  R"("deck": {"rows": [{"weight": 1.0, "cells": [{"tab": 0, "weight": 1.0},)"
                  R"({"tab": 1, "weight": 1.0}, {"tab": 2, "weight": 1.0}]}]}, "active": 0})");
  }

  // Types a line into the tab in front, once the window draws frames.
  void type_into_front_tab(const std::string& line) {
    ASSERT_FALSE(photograph().rgba.empty()) << log_text();
    focus_window();
    type_line(line, 15);
  }

  // Text lines drawn in the terminal's foreground colour within a band of
  // the window's width: distinct cell rows that hold such pixels.
  static int text_lines_in_band(const Picture& picture, int x0, int x1, Color foreground, int cell_h) {
    std::optional<int> first;
    std::set<int> lines;
    for (int y = 0; y < picture.height; ++y)
      for (int x = x0; x < x1 && x < picture.width; ++x)
        if (picture.is(x, y, foreground)) {
          if (!first) first = y;
          lines.insert((y - *first) / cell_h);
          break;
        }
    return static_cast<int>(lines.size());
  }

};

TEST_F(SessionWindowTest, ThreeShellsComeBackWhereTheyWereAfterQuitting) {
  seed_three_shells();
  const std::vector<std::string> names = {"one", "two", "three"};
  // One tab at a time in front: a command in it, then quit and start again,
  // each start bringing back what the ones before did.
  for (int i = 0; i < 3; ++i) {
    start();
    ASSERT_TRUE(wait_until([&] { return replays_logged() >= static_cast<std::size_t>(i); })) << log_text();
    const std::string line = "cd ~/" + names[i] + " && echo marker-" + names[i];
    type_into_front_tab(line);
    // The autosave carries the folder the shell reported and the command.
    ASSERT_TRUE(wait_until([&] {
      auto state = saved();
      return state && state->tabs.size() == 3 && state->tabs[i].cwd == (home_ / names[i]).string() &&
             state->tabs[i].last_command == line;
    })) << "tab " << i << "\n" << testkit::read_file(session_file_) << log_text();
    quit();
    if (i < 2) bring_to_front_next_time(static_cast<std::uint64_t>(i + 1));
  }

  // The spill files are plain zstd, one per shell, holding its lines.
  auto state = saved();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->tabs.size(), 3u);
  std::vector<std::string> keys;
  {
    testkit::EnvGuard home{"TOLVANE_HOME", tolvane_home_.string()};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(state->tabs[i].key);
      keys.push_back(*state->tabs[i].key);
      auto path = scrollback_path(*state->tabs[i].key);
      ASSERT_TRUE(path && fs::exists(*path)) << *state->tabs[i].key;
      auto text = testkit::run({"zstd", "-d", "-c", path->string()});
      EXPECT_EQ(text.exit_code, 0) << text.err;
      EXPECT_NE(text.out.find("\r\nmarker-" + names[i] + "\r\n"), std::string::npos) << text.out;
    }
  }

  start();
  // Every tab is restored with its last command put back at its prompt.
  ASSERT_TRUE(wait_until([&] { return replays_logged() >= 3; })) << log_text();
  EXPECT_NE(log_text().find("session: restored 3 tab(s) from " + session_file_.string()), std::string::npos);
  EXPECT_NE(log_text().find("deck :: restored 1 row(s), 0 column(s), 0 minimized from session"),
            std::string::npos);

  // The new session keeps the three tabs in their places and folders, with
  // their keys and commands; nothing was run again.
  ASSERT_TRUE(wait_until([&] {
    auto again = saved();
    return again && again->saved_at != state->saved_at;
  }));
  auto again = saved();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->tabs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(again->tabs[i].cwd, (home_ / names[i]).string());
    EXPECT_EQ(again->tabs[i].key, keys[i]);
    EXPECT_EQ(again->tabs[i].last_command, "cd ~/" + names[i] + " && echo marker-" + names[i]);
  }
  ASSERT_TRUE(again->deck);
  ASSERT_EQ(again->deck->rows.size(), 1u);
  EXPECT_EQ(again->deck->rows[0].cells.size(), 3u);

  // The shells themselves run in those folders.
  const std::set<std::string> folders = shell_folders();
  for (const std::string& name : names) EXPECT_TRUE(folders.contains((home_ / name).string())) << name;

  // The tab in front shows more than a fresh prompt: its earlier lines, the
  // divider and the prompt with the command on it.
  const int cell_h = program_window::default_cell_size().height;
  Picture picture;
  ASSERT_TRUE(wait_until([&] {
    picture = photograph();
    if (picture.rgba.empty()) return false;
    return text_lines_in_band(picture, 0, picture.width, theme_.term_fg, cell_h) >= 4;
  })) << log_text();
}

TEST_F(SessionWindowTest, AKilledProgramComesBackFromItsLastAutosave) {
  seed_three_shells();
  start();
  type_into_front_tab("cd ~/two");
  ASSERT_TRUE(wait_until([&] {
    auto state = saved();
    return state && state->tabs.size() == 3 && state->tabs[0].last_command == "cd ~/two" &&
           state->tabs[0].cwd == (home_ / "two").string();
  })) << log_text();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;

  start();
  ASSERT_TRUE(wait_until([&] { return log_text().find("replaying last command") != std::string::npos; }))
      << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("session: restored 3 tab(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("parse"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvane
