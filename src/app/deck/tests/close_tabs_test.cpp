// Closing tabs into the held list and bringing them back: real shells on
// pseudo-terminals keep running while held and come back where they were;
// the list's bound, its expiry and the frame's tab upkeep.
#include "app/deck/close_tabs.hpp"
#include "daemon/daemon_state.hpp"
#include "shell/shell_session.hpp"
#include "shell/tests/shell_tab_support.hpp"

#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/frame/frame_tabs.hpp"
#include "shell/shell.hpp"
#include "shell/shell_tab.hpp"
#include "shell/tab_tick.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <thread>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;
using shell_tab_support::screen_text;

// Pumps the tab as the frame does until its screen shows the text.
bool shows(Tab& tab, const std::string& text) {
  // The limit matters just for a failing test: the loop returns at the first match and polls
  // because the shell answers in its own time.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    tab_tick(tab);
    if (screen_text(tab).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A viewer tab has no shell behind it, so tests about the list can make many of them at once and
// set `exited` by hand.
Tab plain_tab(std::uint64_t id) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  tab.title = "tab " + std::to_string(id);
  return tab;
}

std::vector<std::uint64_t> ids_of(const App& app) {
  std::vector<std::uint64_t> ids;
  for (const Tab& tab : app.tabs) ids.push_back(tab.id);
  return ids;
}

class FrameStub : public Frame {};

// Gives each test its own home folder and a known shell. The member order counts: `home_` has to
// exist before `home_env_` reads its path, and `app`, declared last, is destroyed first, while the
// folder and the environment are still in place.
class CloseTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_shell_override("");
    // WaitRunsOutInClosingOrder repeats this number as its `window`.
    app.settings.reopen_window_min = 5;
  }
  // Does not go through open_shell_tab, so it moves next_tab_id past the id itself; a shell opened
  // later could otherwise get an id already in use. Ids have to be added in rising order for that
  // to hold.
  void add_plain(std::uint64_t id) {
    app.tabs.push_back(plain_tab(id));
    app.next_tab_id = id + 1;
  }
  testkit::TempDir home_;
  testkit::EnvGuard home_env_{"TOLVANE_HOME", home_.path().string()};
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  App app;
};

TEST_F(CloseTabs, HeldShellsComeBackNewestFirstWhereTheyWereStillRunning) {
  for (int i = 0; i < 3; ++i) open_shell_tab(app, nullptr, std::nullopt, std::nullopt);
  ASSERT_EQ(app.tabs.size(), 3u);
  deck_sync_with_tabs(app);
  const auto [a, b, c] = std::tuple{app.tabs[0].id, app.tabs[1].id, app.tabs[2].id};
  // The variable lives in this one shell process, so reading it back at the end shows that the
  // same shell returned and not a fresh one.
  pty_write(app.tabs[1].shell()->link, "V=kept-alive\n");

  // Starts on c. Each close in front of it moves it down one place, from 2 to 0, and b is at
  // position 0 by the time of the second call.
  app.active = 2;
  close_tab(app, 0);  // a
  close_tab(app, 0);  // b
  EXPECT_EQ(ids_of(app), (std::vector{c}));
  EXPECT_EQ(app.active, 0u) << "the active tab stays the same tab";
  ASSERT_EQ(app.closed_tabs.size(), 2u);
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector{c}));
  // Held shells keep draining while nothing draws them.
  for (int i = 0; i < 5; ++i) sweep_closed_tabs(app, Clock::now());

  reopen_newest_closed(app);
  // b was closed last and returns first, in front of c. Position 0, the active one, now means b.
  EXPECT_EQ(ids_of(app), (std::vector{b, c}));
  EXPECT_EQ(app.active, 0u);
  reopen_newest_closed(app);
  EXPECT_EQ(ids_of(app), (std::vector{a, b, c}));
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector{a, b, c}));
  EXPECT_TRUE(app.closed_tabs.empty());

  Tab& back = app.tabs[1];
  // The brackets tell the answer from the typed lines: the echoed command shows [$V], the earlier
  // assignment has no brackets, and [kept-alive] appears once the shell has expanded the variable.
  pty_write(back.shell()->link, "echo \"[$V]\"\n");
  EXPECT_TRUE(shows(back, "[kept-alive]")) << screen_text(back);
  reopen_newest_closed(app);  // nothing left: logged, nothing changes
  EXPECT_EQ(app.tabs.size(), 3u);
}

// Three separate reasons are tried: the companion's kind, an ended tab and a reopen window of 0.
// Closing runs from the back so that the positions set up above stay right.
TEST_F(CloseTabs, WhatIsNeverHeld) {
  add_plain(1);
  add_plain(2);
  app.tabs.push_back(plain_tab(3));
  app.tabs.back().kind = make_tab_payload<DaemonState>();
  app.tabs[1].exited = true;
  close_tab(app, 2);  // the companion's tile
  close_tab(app, 1);  // an ended shell
  EXPECT_TRUE(app.closed_tabs.empty());
  app.settings.reopen_window_min = 0;
  close_tab(app, 0);
  EXPECT_TRUE(app.closed_tabs.empty());
  EXPECT_TRUE(app.tabs.empty());
  EXPECT_EQ(app.active, 0u);
  // Nothing is expected of it except that it returns on an empty list.
  close_tab(app, 0);  // out of range
}

TEST_F(CloseTabs, TheListHoldsTwentyFourAndEndsTheOldest) {
  for (std::uint64_t id = 1; id <= 25; ++id) add_plain(id);
  // Position 0 is the lowest id left each time, so the ids are closed from 1 to 25 and the 25th
  // close pushes out id 1.
  for (int i = 0; i < 25; ++i) close_tab(app, 0);
  ASSERT_EQ(app.closed_tabs.size(), max_closed_tabs);
  EXPECT_EQ(app.closed_tabs.entries().front().id, 2u);
  EXPECT_EQ(app.closed_tabs.entries().back().id, 25u);
  for (std::size_t i = 1; i < app.closed_tabs.size(); ++i)
    EXPECT_LE(app.closed_tabs.entries()[i - 1].closed_at, app.closed_tabs.entries()[i].closed_at);
  EXPECT_FALSE(reopen_closed_tab(app, 1));
}

// The closing times are set by hand and the current time is passed in, so five minutes go by
// without sleeping.
TEST_F(CloseTabs, WaitRunsOutInClosingOrder) {
  for (std::uint64_t id = 1; id <= 3; ++id) add_plain(id);
  for (int i = 0; i < 3; ++i) close_tab(app, 0);
  const Instant t0 = Clock::now();
  app.closed_tabs.entries()[0].closed_at = t0;
  app.closed_tabs.entries()[1].closed_at = t0 + 59s;
  // With the 5 minute window the three waits end at t0 + 300 s, 359 s and 420 s.
  app.closed_tabs.entries()[2].closed_at = t0 + 120s;
  const auto window = 5min;

  auto rows = reopenable_closed_tabs(app, t0 + 2min);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 3u) << "newest first";
  // Tab 3 was stamped with this very moment, so its whole wait is left.
  EXPECT_EQ(rows[0].minutes_left, 5u);
  EXPECT_EQ(closed_tab_minutes_left(app, 1, t0 + window - 61s), 2u) << "61 seconds show as 2 minutes";
  EXPECT_EQ(closed_tab_minutes_left(app, 1, t0 + window - 500ms), 1u);
  // The deadline itself already counts as over.
  EXPECT_EQ(closed_tab_minutes_left(app, 1, t0 + window), std::nullopt);
  EXPECT_EQ(closed_tab_minutes_left(app, 42, t0), std::nullopt);

  auto next = sweep_closed_tabs(app, t0 + window);
  EXPECT_EQ(app.closed_tabs.size(), 2u) << "the first wait is over";
  // The sweep runs at 300 s and the next wait, tab 2's, ends at 359 s.
  EXPECT_EQ(next, 59s) << "a frame is asked for at the next deadline";
  EXPECT_FALSE(reopen_closed_tab(app, 1));

  app.settings.reopen_window_min = 100'000;  // counts as a day
  // Asked at tab 2's own closing time, so the full capped wait of 24 × 60 minutes is left.
  EXPECT_EQ(closed_tab_minutes_left(app, 2, t0 + 59s), 1440u);
  // Tab 1 was swept above, so entry 0 is now tab 2.
  app.closed_tabs.entries()[0].tab.exited = true;  // its shell ended while it waited
  // Two days after t0 is past both remaining waits, so tab 3 goes although its `exited` was never
  // set.
  next = sweep_closed_tabs(app, t0 + 2 * 1440min);
  EXPECT_TRUE(app.closed_tabs.empty());
  EXPECT_EQ(next, std::nullopt) << "nothing left: no frame asked for";
}

TEST_F(CloseTabs, MinimizedTabComesBackIntoTheTray) {
  for (std::uint64_t id = 1; id <= 3; ++id) add_plain(id);
  deck_sync_with_tabs(app);
  minimize_tab(app, 2);
  minimize_tab(app, 3);
  ASSERT_EQ(app.deck.layout.minimized.size(), 2u);
  // Tab 3 moves up to the first tray place here, so finding tab 2 there after reopening shows that
  // its old place was kept.
  close_tab(app, 1);  // tab 2, first in the tray
  EXPECT_EQ(app.deck.layout.minimized.size(), 1u);
  EXPECT_TRUE(reopen_closed_tab(app, 2));
  ASSERT_EQ(app.deck.layout.minimized.size(), 2u);
  EXPECT_EQ(app.deck.layout.minimized[0].tab, 2u) << "back at its tray position";
  EXPECT_EQ(ids_of(app), (std::vector<std::uint64_t>{1, 2, 3}));

  // With nothing placed at that moment, it comes back as a tile.
  close_tab(app, 1);
  app.deck.layout = {};
  EXPECT_TRUE(reopen_closed_tab(app, 2));
  EXPECT_TRUE(deck::deck_is_placed(app.deck.layout, 2));
}

TEST_F(CloseTabs, ClosingTheActiveLastTabMakesTheNewLastActive) {
  for (std::uint64_t id = 1; id <= 3; ++id) add_plain(id);
  app.active = 2;
  close_tab(app, 2);
  EXPECT_EQ(app.active, 1u);
  // This is a tab id, not a position: tab 1 sits at position 0, the one closed next. Closing it
  // moves tab 2, the active one, from 1 to 0.
  app.zoomed = 1;
  close_tab(app, 0);
  EXPECT_EQ(app.zoomed, std::nullopt) << "a zoom on the closed tab is dropped";
  EXPECT_EQ(app.active, 0u);
}

// Removing from the back keeps the positions of the tabs still to be closed valid. The reopen
// window is still 5 minutes, so it is `exited` that keeps them off the held list.
TEST_F(CloseTabs, ExitedShellsAreClosedLastFirstAndNeverHeld) {
  for (std::uint64_t id = 1; id <= 4; ++id) add_plain(id);
  app.tabs[1].exited = true;
  app.tabs[3].exited = true;
  close_exited_tabs(app);
  EXPECT_EQ(ids_of(app), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(app.closed_tabs.empty());
}

TEST_F(CloseTabs, EmptyDeckPolicy) {
  FrameStub frame;
  {
    // Only held tabs left: a fresh shell is opened.
    add_plain(1);
    close_tab(app, 0);
    EXPECT_EQ(empty_deck_policy(app, frame), EmptyDeck::Continue);
    EXPECT_EQ(app.tabs.size(), 1u);
    EXPECT_FALSE(frame.close_wanted());
    EXPECT_EQ(empty_deck_policy(app, frame), EmptyDeck::Continue);
    EXPECT_EQ(app.tabs.size(), 1u) << "a deck with a tab is left alone";
  }
  app.tabs.clear();
  {
    // Makes the spawn fail inside this block; the guard puts /bin/sh back at its end.
    testkit::EnvGuard broken{"SHELL", "/no/such/shell"};
    // A frame of its own, so that close_wanted shows what this call did.
    FrameStub failing;
    EXPECT_EQ(empty_deck_policy(app, failing), EmptyDeck::EndFrame);
    EXPECT_TRUE(app.tabs.empty()) << "one attempt, no retry in the same frame";
    EXPECT_TRUE(failing.close_wanted());
    EXPECT_TRUE(app.quit_intent);
  }
  FrameStub quitting;
  app.quit_intent = true;
  EXPECT_EQ(empty_deck_policy(app, quitting), EmptyDeck::EndFrame);
  // SHELL names a working shell again, so the empty list comes from the quit and not from a failed
  // spawn.
  EXPECT_TRUE(app.tabs.empty()) << "quitting opens nothing";
  EXPECT_TRUE(quitting.close_wanted());
}

TEST_F(CloseTabs, CommandBarGetsAFreshShellWhenItsOwnEnds) {
  auto bar = spawn_shell_tab(0, [] {}, std::nullopt, std::nullopt, 14.0f);
  ASSERT_TRUE(bar);
  app.command_bar_tab = std::move(*bar);
  respawn_command_bar(app);  // still running: kept
  // Kept for comparing addresses; it is not dereferenced after the respawn, when the old session
  // may be gone.
  auto* first = app.command_bar_tab->shell()->link.index() == 0
                    ? std::get<LocalPty>(app.command_bar_tab->shell()->link).session.get()
                    : nullptr;
  // Set by hand, so the test need not wait for a real shell to end.
  app.command_bar_tab->exited = true;
  respawn_command_bar(app);
  ASSERT_TRUE(app.command_bar_tab);
  EXPECT_EQ(app.command_bar_tab->title, "command bar");
  EXPECT_FALSE(app.command_bar_tab->exited);
  EXPECT_NE(std::get<LocalPty>(app.command_bar_tab->shell()->link).session.get(), first);
}

}  // namespace
}  // namespace tolvane::app
