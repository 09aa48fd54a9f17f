// The session's cadence on a real shell: the first frame saves, scrollback
// is spilled 30 seconds after start and then at most every 30 seconds, the
// exit writes the last frame's state at once and spills every terminal
// whether or not it changed; and the start brings saved tabs, focus and
// deck back into the application record.
#include "app/frame/session_upkeep.hpp"

#include "app/deck/close_tabs.hpp"

#include "base/log.hpp"
#include "shell/scrollback.hpp"
#include "shell/shell.hpp"
#include "shell/shell_session.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  static std::once_flag installed;
  std::call_once(installed, [] {
    log::install_for_tests({.filter = "info", .to_stderr = false,
                            .capture = [](log::Level, std::string_view, std::string_view message) {
                              lines.emplace_back(message);
                            }});
  });
  return lines;
}

class SessionUpkeep : public ::testing::Test {
protected:
  // The folders are found once per process, so the whole binary shares one.
  static void SetUpTestSuite() {
    static testkit::TempDir root;
    root_ = &root;
    setenv("TOLVANE_HOME", root.path().c_str(), 1);
  }

  void SetUp() override {
    set_shell_override("");
    captured().clear();
    fs::remove(file);
    fs::remove_all(root_->path() / "data");
  }

  // A shell that has printed a line, as the frame would have pumped it.
  Tab shell_with_output(std::uint64_t id) {
    auto tab = spawn_shell_tab(id, [] {}, dir.path().string(), std::nullopt, 14.0f);
    EXPECT_TRUE(tab.has_value());
    Tab out = std::move(*tab);
    pty_write(out.shell()->link, "echo spill-$((6*7))\n");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      tab_tick(out);
      const vt::Terminal& term = out.shell()->terminal;
      bool seen = false;
      for (int row = 0; row < term.rows() && !seen; ++row) seen = term.row_text(row).find("spill-42") != std::string::npos;
      if (seen) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  std::optional<SessionState> saved() const {
    auto state = read_session_state(testkit::read_file(file));
    if (!state) return std::nullopt;
    return std::move(*state);
  }

  fs::path spill_of(const Tab& tab) const { return scrollback_path(tab.key).value_or(fs::path()); }

  static testkit::TempDir* root_;
  testkit::TempDir dir;
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  testkit::EnvGuard ps1_{"PS1", "$ "};
  testkit::EnvGuard env_{"ENV", std::nullopt};
  fs::path file = root_->path() / "config" / "tolvane" / "session.json";
};
testkit::TempDir* SessionUpkeep::root_ = nullptr;

TEST_F(SessionUpkeep, SavesOnChangeSpillsEveryThirtySecondsAndWritesEverythingAtExit) {
  App app;
  const Clock::time_point t0 = Clock::now();
  app.next_save_at = t0;
  app.next_spill_at = t0 + 30s;
  app.tabs.push_back(shell_with_output(1));
  const fs::path spill = spill_of(app.tabs[0]);

  {
    Frame first;
    first.now = t0;
    session_upkeep(app, first);
    EXPECT_EQ(first.repaint_after(), std::optional<Clock::duration>(60s));  // the idle wake-up
  }
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->tabs.size(), 1u);
  EXPECT_FALSE(fs::exists(spill));
  EXPECT_TRUE(app.agent_sessions.checked_at);  // the first frame looks for agent sessions

  {
    Frame before;
    before.now = t0 + 29s;
    session_upkeep(app, before);
  }
  EXPECT_FALSE(fs::exists(spill));
  {
    Frame due;
    due.now = t0 + 30s;
    session_upkeep(app, due);
  }
  ASSERT_TRUE(fs::exists(spill));
  EXPECT_NE(load_scrollback(app.tabs[0].key, std::nullopt).value_or("").find("spill-42"), std::string::npos);

  // No pass again before another 30 seconds, and an unforced pass skips a
  // terminal without new output.
  fs::remove(spill);
  {
    Frame soon;
    soon.now = t0 + 45s;
    session_upkeep(app, soon);
  }
  EXPECT_FALSE(fs::exists(spill));

  // A change half a second after a save waits for the spacing; the exit
  // writes it anyway, and spills the unchanged terminal too.
  {
    Frame changed;
    changed.now = t0 + 60s;
    app.tabs[0].user_title = "first";
    session_upkeep(app, changed);
  }
  EXPECT_EQ(saved()->tabs[0].user_title, "first");
  app.tabs[0].user_title = "last";
  {
    Frame waiting;
    waiting.now = t0 + 60s + 500ms;
    session_upkeep(app, waiting);
    EXPECT_EQ(waiting.repaint_after(), std::optional<Clock::duration>(1500ms));
  }
  EXPECT_EQ(saved()->tabs[0].user_title, "first");
  fs::remove(spill);
  persist_at_exit(app, t0 + 61s);
  EXPECT_EQ(saved()->tabs[0].user_title, "last");
  EXPECT_TRUE(fs::exists(spill));
}

// A tab closed for good loses its spill file at once; one held for
// reopening keeps it through later passes, as its tab may come back.
TEST_F(SessionUpkeep, SpillFilesFollowClosedTabs) {
  App app;
  const Clock::time_point t0 = Clock::now();
  app.next_save_at = t0;
  app.next_spill_at = t0;
  app.tabs.push_back(shell_with_output(1));
  app.tabs.push_back(shell_with_output(2));
  const fs::path ended = spill_of(app.tabs[0]), held = spill_of(app.tabs[1]);
  {
    Frame frame;
    frame.now = t0;
    session_upkeep(app, frame);
  }
  ASSERT_TRUE(fs::exists(ended));
  ASSERT_TRUE(fs::exists(held));

  app.settings.reopen_window_min = 0;
  close_tab(app, 0);
  EXPECT_FALSE(fs::exists(ended));

  app.settings.reopen_window_min = 5;
  close_tab(app, 0);
  ASSERT_EQ(app.closed_tabs.size(), 1u);
  {
    Frame later;
    later.now = t0 + 31s;
    session_upkeep(app, later);
  }
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(app.tabs.empty());
  EXPECT_TRUE(saved() && saved()->tabs.empty());
}

TEST_F(SessionUpkeep, StartBringsBackTabsFocusAndDeck) {
  fs::create_directories(file.parent_path());
  const std::string cwd = dir.path().string();
  testkit::write_file(file, R"({"version": 1, "tabs": [)"
                            R"({"kind": "shell", "cwd": ")" + cwd + R"(", "user_title": "a", "last_command": null},)"
                            R"({"kind": "retired", "cwd": null, "user_title": null, "last_command": null},)"
                            R"({"kind": "shell", "cwd": ")" + cwd + R"(", "user_title": "b", "last_command": null}],)"
                            R"("deck": {"rows": [{"weight": 1.0, "cells": [{"tab": 2, "weight": 1.0}]}]},)"
                            R"("active": 2, "saved_at": "2026-03-05T09:41:00+00:00"})");
  App app;
  restore_saved_session(app);
  ASSERT_EQ(app.tabs.size(), 2u) << testing::PrintToString(captured());
  EXPECT_EQ(app.tabs[0].user_title, "a");
  EXPECT_EQ(app.active, 1u);
  EXPECT_EQ(app.next_tab_id, 3u);
  EXPECT_TRUE(app.session_saved_at);
  // The saved row holds the second shell; the first joins the layout.
  const deck::Deck& layout = app.deck.layout;
  ASSERT_FALSE(layout.rows.empty());
  EXPECT_EQ(layout.rows[0].cells[0].tab, app.tabs[1].id);
  EXPECT_TRUE(deck::deck_is_placed(layout, app.tabs[0].id));
  auto& lines = captured();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "session :: skipping a tab this version does not restore"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "deck :: restored 1 row(s), 0 column(s), 0 minimized from session"),
            lines.end());
}

TEST_F(SessionUpkeep, NothingToRestoreOpensOneShell) {
  App app;
  restore_saved_session(app);
  ASSERT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.active, 0u);
  EXPECT_TRUE(app.tabs[0].shell());
}

}  // namespace
}  // namespace tolvane::app
