// The shortcut table over real frame input: each chord as the Linux keys
// that press it, what it does to the application record, what it leaves in
// the input for the terminal; the quit dialog's answers and its Escape.
#include "app/frame/shortcuts.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/panels/quit_dialog.hpp"
#include "shell/shell.hpp"
#include "viewer/viewer_state.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

struct Keys {
  bool ctrl = false, alt = false, shift = false;
};

// Builds a key-down event; the third field is the pressed flag. Held Ctrl sets both ctrl and
// command, so a chord is seen the same way whichever of the two flags the table tests.
KeyEvent press(Key key, Keys held) {
  Modifiers m;
  m.ctrl = m.command = held.ctrl;
  m.alt = held.alt;
  m.shift = held.shift;
  return KeyEvent{key, std::nullopt, true, false, m};
}

// How the ⌘ chords named in the cases below are pressed here: ⌘ is Ctrl+Shift, ⌘⇧ is Alt+Shift and
// ⌘⌥ is Ctrl+Alt+Shift. Plain Ctrl is kept apart because most of its keys belong to the terminal.
constexpr Keys ctrl_shift{true, false, true};
constexpr Keys alt{false, true, false};
constexpr Keys alt_shift{false, true, true};
constexpr Keys ctrl_alt_shift{true, true, true};
constexpr Keys ctrl{true, false, false};

// A tab with a viewer payload instead of a shell, so filling the deck starts no process. The
// caller picks the id and must keep it unique.
Tab plain_tab(std::uint64_t id) {
  Tab tab;
  tab.id = id;
  tab.kind = make_tab_payload<ViewerState>();
  return tab;
}

class FrameStub : public Frame {};

class Shortcuts : public ::testing::Test {
 protected:
  // The ids 1 to 3 are handed out by hand, so next_tab_id has to move past them before a chord
  // opens a tab. The deck is synced after the tabs exist, since its tiles are dealt from the list.
  void SetUp() override {
    set_shell_override("");
    for (std::uint64_t id = 1; id <= 3; ++id) app.tabs.push_back(plain_tab(id));
    app.next_tab_id = 4;
    deck_sync_with_tabs(app);  // one row: 1 2 3
    app.command_bar_shown = false;
    app.active = 2;  // tab 3
  }
  // Runs one frame's table over the presses; returns what is left.
  FrameInput run(std::vector<InputEvent> events, Instant now = Clock::now()) {
    // The table removes what it consumes from this input in place, so the events still in it
    // afterwards are the ones the terminal would get.
    FrameInput input{std::move(events)};
    run_shortcut_table(app, input, now);
    return input;
  }
  // app.active is a position in the tab list, not an id: position 2 holds tab 3. Tests that care
  // which tab is active compare ids through this.
  std::uint64_t active_id() const { return app.tabs[app.active].id; }

  // Declaration order matters: home_ must exist before the guard that takes its path, and app
  // comes last so that it is destroyed first, while the directory and both variables are still in
  // place.
  testkit::TempDir home_;
  testkit::EnvGuard home_env_{"TOLVANE_HOME", home_.path().string()};
  testkit::EnvGuard shell_{"SHELL", "/bin/sh"};
  App app;
};

TEST_F(Shortcuts, ChordsAndWhatTheyDo) {
  struct Case {
    const char* name;
    Key key;
    Keys held;
    std::function<bool(const App&)> done;
  };
  // The cases are one running story on a single app, so their order matters. Minimizing tab 3
  // makes tab 2 active, and only then can the next chord bring 3 back; the wrap from 3 to 1 needs
  // 3 active, and the reopen needs the close before it. A new case must leave the state its
  // successor expects.
  const Case cases[] = {
      {"⌘⇧J shows the bar", Key::J, alt_shift, [](const App& a) { return a.command_bar_shown; }},
      {"⌘J focuses the bar", Key::J, ctrl_shift, [](const App& a) { return a.command_bar_shown && a.command_bar_focused; }},
      {"⌘⇧J hides it and takes its focus", Key::J, alt_shift,
       [](const App& a) { return !a.command_bar_shown && !a.command_bar_focused; }},
      {"⌘↵ zooms the active tile", Key::Enter, ctrl_shift, [](const App& a) { return a.zoomed == 3u; }},
      {"⌘↵ again goes back", Key::Enter, ctrl_shift, [](const App& a) { return !a.zoomed; }},
      {"⌘M minimizes", Key::M, ctrl_shift,
       [](const App& a) { return deck::deck_in_tray(a.deck.layout, 3) && a.tabs[a.active].id == 2; }},
      {"⌘⌥M brings it back", Key::M, ctrl_alt_shift,
       [](const App& a) { return deck::deck_is_placed(a.deck.layout, 3) && a.tabs[a.active].id == 3; }},
      {"⌘⇧↵ gives a column", Key::Enter, alt_shift,
       [](const App& a) { return a.deck.layout.columns.size() == 1 && a.deck.layout.columns[0].tab == 3; }},
      {"⌘⇧↵ back into the rows", Key::Enter, alt_shift, [](const App& a) { return a.deck.layout.columns.empty(); }},
      {"⌘⇧] next tile wraps", Key::CloseBracket, alt_shift, [](const App& a) { return a.tabs[a.active].id == 1; }},
      {"⌘⇧[ previous tile wraps", Key::OpenBracket, alt_shift, [](const App& a) { return a.tabs[a.active].id == 3; }},
      {"⌘⇧L next preset", Key::L, alt_shift,
       [](const App& a) { return a.deck.preset == deck::DeckPreset::Focus && a.settings.deck_preset == "focus"; }},
      {"⌘⇧D re-deals the same", Key::D, alt_shift, [](const App& a) { return a.deck.preset == deck::DeckPreset::Focus; }},
      {"⌘W closes the active tab", Key::W, ctrl_shift,
       [](const App& a) { return a.tabs.size() == 2 && a.closed_tabs.size() == 1; }},
      {"⌘⇧T reopens it", Key::T, alt_shift, [](const App& a) { return a.tabs.size() == 3 && a.closed_tabs.empty(); }},
  };
  // Nothing is reset between cases, so one failing chord can make later ones fail too; look at the
  // first failure.
  for (const Case& c : cases) {
    FrameInput left = run({press(c.key, c.held)});
    EXPECT_TRUE(c.done(app)) << c.name;
    EXPECT_TRUE(left.events.empty()) << c.name << ": the chord must not reach the terminal";
  }
}

TEST_F(Shortcuts, KeysThatAreNotChordsReachTheTerminal) {
  const InputEvent plain[] = {
      press(Key::T, ctrl),                                  // Ctrl+T is the shell's
      press(Key::C, ctrl),                                  // interrupt
      press(Key::ArrowLeft, ctrl),                          // word left in a line editor
      press(Key::Num1, ctrl),
      press(Key::Enter, {}),
      press(Key::Escape, {}),
  };
  for (const InputEvent& event : plain) {
    FrameInput left = run({event});
    EXPECT_EQ(left.events.size(), 1u);
  }
  EXPECT_EQ(app.tabs.size(), 3u);
  // ⌘⇧W is swallowed without closing anything, its typed letter with it.
  FrameInput left = run({press(Key::W, alt_shift), TextEvent{"W"}});
  // Both events must go: were the text left behind, the terminal would receive a W although its
  // chord was taken.
  EXPECT_TRUE(left.events.empty());
  EXPECT_EQ(app.tabs.size(), 3u);
}

TEST_F(Shortcuts, NewTabChordOpensAShell) {
  run({press(Key::T, ctrl_shift)});
  // Asserted rather than expected, because the next line indexes the fourth tab.
  ASSERT_EQ(app.tabs.size(), 4u);
  EXPECT_NE(app.tabs[3].shell(), nullptr);
  EXPECT_EQ(app.active, 3u);
}

TEST_F(Shortcuts, DigitsFocusTilesThenTabs) {
  FrameInput left = run({press(Key::Num1, alt), TextEvent{"1"}});
  EXPECT_TRUE(left.events.empty()) << "the Alt chord's typed digit goes with it";
  EXPECT_EQ(active_id(), 1u);
  // Five tabs, three tiles: Alt+5 picks the fifth tab; with four it does nothing.
  app.tabs.push_back(plain_tab(4));
  // The two tabs are pushed without syncing the deck, so it still has three tiles. Digit 5 is past
  // the tiles and falls through to the tab list, where the fifth tab sits at position 4.
  app.tabs.push_back(plain_tab(5));
  run({press(Key::Num5, alt)});
  EXPECT_EQ(app.active, 4u);
  app.tabs.pop_back();
  // Moved off position 4, which no longer exists after the pop, to a place where an unwanted jump
  // would show.
  app.active = 0;
  run({press(Key::Num5, alt)});
  EXPECT_EQ(app.active, 0u);
}

TEST_F(Shortcuts, SteeringArrowsAndDoubleTaps) {
  // Times are handed in rather than slept for, so the gap between two presses is exact.
  const Instant t0 = Clock::now();
  app.active = 2;
  run({press(Key::ArrowLeft, alt)}, t0);
  EXPECT_EQ(active_id(), 2u);
  run({press(Key::ArrowLeft, alt)}, t0 + 400ms);  // too slow for a double tap
  EXPECT_EQ(active_id(), 1u);

  app.active = 2;
  // Forgets the earlier press, so the next one counts as the first of a new pair.
  app.deck.last_arrow.reset();
  run({press(Key::ArrowLeft, alt)}, t0 + 1s);
  EXPECT_EQ(active_id(), 2u);
  // From tab 3 a single step left would stop at tab 2, so landing on tab 1 can only come from the
  // double tap, 200 ms after the first press.
  app.active = 2;  // as if the first press had not moved
  run({press(Key::ArrowLeft, alt)}, t0 + 1s + 200ms);
  EXPECT_EQ(active_id(), 1u) << "a double tap jumps to the row's first tile";

  // Down from the bottom row opens the command bar; the next arrow leaves it.
  run({press(Key::ArrowDown, alt)}, t0 + 5s);
  EXPECT_TRUE(app.command_bar_shown);
  EXPECT_TRUE(app.command_bar_focused);
  run({press(Key::ArrowUp, alt)}, t0 + 6s);
  EXPECT_FALSE(app.command_bar_focused);
  EXPECT_EQ(active_id(), 1u);
}

TEST_F(Shortcuts, ArrowMovesResizesAndFills) {
  // Tab 1 trades places with its right neighbour, turning 1 2 3 into 2 1 3. Moving down then takes
  // it out of that row, leaving 2 and 3 on top and 1 alone below.
  app.active = 0;  // tab 1
  run({press(Key::ArrowRight, alt_shift)});
  EXPECT_EQ(deck::deck_all_ids(app.deck.layout), (std::vector<deck::TabId>{2, 1, 3}));
  run({press(Key::ArrowDown, alt_shift)});
  ASSERT_EQ(app.deck.layout.rows.size(), 2u) << "past the bottom row it gets a row of its own";
  EXPECT_EQ(app.deck.layout.rows[1].cells.size(), 1u);
  run({press(Key::ArrowDown, alt_shift)});
  EXPECT_EQ(app.deck.layout.rows.size(), 2u) << "already alone at the bottom";

  const float before = app.deck.layout.rows[0].weight;
  // Moving tiles changes the deck's layout but not the tab list, so position 1 is still tab 2
  // although the layout now starts with it.
  app.active = 1;  // tab 2, top row
  run({press(Key::ArrowDown, ctrl_alt_shift)});
  EXPECT_GT(app.deck.layout.rows[0].weight, before);

  run({press(Key::ArrowUp, ctrl_shift)});
  EXPECT_EQ(app.zoomed, 2u);
  run({press(Key::ArrowDown, ctrl_shift)});
  EXPECT_EQ(app.zoomed, std::nullopt);
}

TEST_F(Shortcuts, TextSizeStaysWithinBounds) {
  struct Case {
    float from;
    Key key;
    float to;
  } cases[] = {{40.0f, Key::Plus, 40.0f}, {39.5f, Key::Equals, 40.0f}, {8.0f, Key::Minus, 8.0f},
               {16.0f, Key::Minus, 15.0f}, {std::nanf(""), Key::Plus, 40.0f}, {std::nanf(""), Key::Minus, 8.0f}};
  // One step is 1 and the result is held between 8 and 40: 39.5 plus 1 would be 40.5 and becomes
  // 40. A size that is not a number goes to the bound the key points towards, so it cannot stick.
  for (const Case& c : cases) {
    app.font_size = c.from;
    run({press(c.key, ctrl)});
    EXPECT_EQ(app.font_size, c.to) << c.from;
  }
  // Ctrl+0 returns to the size in the settings, not to a fixed default; 13 differs from the last
  // case's result, so the change is visible.
  app.settings.font_size = 13.0f;
  run({press(Key::Num0, ctrl)});
  EXPECT_EQ(app.font_size, 13.0f);
  EXPECT_EQ(app.tabs[0].font_size, 13.0f) << "every terminal takes the new size";
}

TEST_F(Shortcuts, PixelModeChordIsAlwaysConsumed) {
  FrameInput left = run({press(Key::B, ctrl_shift)});
  EXPECT_TRUE(left.events.empty());
  EXPECT_FALSE(app.settings.pixie_active) << "locked: nothing visible";
  // The same chord switches the mode on once it is unlocked; while locked it is swallowed but
  // changes nothing.
  app.settings.pixie_unlocked = true;
  run({press(Key::B, ctrl_shift)});
  EXPECT_TRUE(app.settings.pixie_active);
}

TEST_F(Shortcuts, QuitDialogAnswers) {
  FrameStub frame;
  app.quit_modal_open = true;
  // Only the press of Escape may be taken. Its release and the A key remain in their order, so the
  // release is now first.
  FrameInput input{{press(Key::Escape, {}), KeyEvent{Key::Escape, std::nullopt, false, false, {}}, press(Key::A, {})}};
  EXPECT_TRUE(take_escape(input));
  ASSERT_EQ(input.events.size(), 2u) << "the release and other keys stay";
  EXPECT_FALSE(std::get<KeyEvent>(input.events[0]).pressed);

  const Instant now = Clock::now();
  // The limit is inclusive: output exactly 15 minutes old still counts as active, one second more
  // is idle. That gives two active tabs here, and one, with the singular wording, once the second
  // tab's output is an hour old.
  app.settings.idle_after_min = 15;
  app.tabs[0].last_output = now - 15min - 1s;  // idle
  app.tabs[1].last_output = now - 15min;       // still active
  app.tabs[2].last_output = now;
  EXPECT_EQ(quit_dialog_activity_line(app, now), "2 tabs active in the last 15 min.");
  app.tabs[1].last_output = now - 1h;
  EXPECT_EQ(quit_dialog_activity_line(app, now), "1 tab active in the last 15 min.");

  // Closing the idle tabs answers the dialog without quitting: tabs 1 and 2 go, tab 3 stays, and
  // both the dialog and the quit intent are cleared without asking the window to close.
  app.quit_intent = true;
  apply_quit_choice(app, QuitChoice::CloseIdle, frame, now);
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_EQ(app.tabs[0].id, 3u);
  EXPECT_FALSE(app.quit_modal_open || app.quit_intent);
  EXPECT_FALSE(frame.close_wanted());

  app.quit_modal_open = true;
  apply_quit_choice(app, QuitChoice::CloseIdle, frame, now);  // none idle: nothing closed
  EXPECT_EQ(app.tabs.size(), 1u);
  EXPECT_FALSE(app.quit_modal_open);

  app.quit_modal_open = true;
  // Quit keeps the intent set and asks the frame to close, while the dialog itself goes away.
  apply_quit_choice(app, QuitChoice::Quit, frame, now);
  EXPECT_FALSE(app.quit_modal_open);
  EXPECT_TRUE(app.quit_intent);
  EXPECT_TRUE(frame.close_wanted());

  // The width is held between 240 and 420, so on a 200 wide screen the dialog is wider than the
  // screen; 300 gives a value in between.
  for (auto [screen, width] : {std::pair{200.0f, 240.0f}, {300.0f, 276.0f}, {2000.0f, 420.0f}})
    EXPECT_EQ(quit_dialog_width(screen), width) << screen;
}

}  // namespace
}  // namespace tolvane::app
