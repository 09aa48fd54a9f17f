// The konami sequence: which keys count, completions with other keys
// between, eleven codes, a second completion, Alt+Left taken by the
// shortcut table first, the unlock written to config.toml (and kept for
// the run, with a warning, when the file refuses it), and the running
// companion's celebration and chat lines.
#include "app/finders/konami.hpp"

#include "app/frame/shortcuts.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "daemon/companion.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {
namespace {

// Feeds hand-built frames of key presses to konami_step and checks what comes back and what
// changes: the returned lines, the settings, the saved config file and the companion's chat and
// pose. Each test gets a fresh App from the fixture, with its config folder inside a temporary
// one. The keys seen so far live in app.konami_history, which outlasts a single call, so tests
// that reuse the App either clear it or feed whole sequences. Where the shortcut table is involved
// it works on the same FrameInput and takes events out of it, so the order of the two calls
// decides the result.
KeyEvent press(Key key, Modifiers modifiers = {}) {
  KeyEvent event{key};
  event.modifiers = modifiers;
  return event;
}

// Puts all the keys into one frame in the order given, so a single konami_step call sees the whole
// sequence.
FrameInput typed(std::initializer_list<KeyEvent> keys) {
  FrameInput input;
  for (const KeyEvent& key : keys) input.events.emplace_back(key);
  return input;
}

constexpr Key up = Key::ArrowUp, down = Key::ArrowDown, left = Key::ArrowLeft, right = Key::ArrowRight;

// A settings folder of its own per test (TOLVANE_HOME is read once per
// process, the XDG folders on every call), so a file one test breaks is no
// other test's.
class Konami : public ::testing::Test {
 protected:
  // Must stay the first member: the guards below build their folders from home_.path(), and
  // members are initialised in declaration order.
  testkit::TempDir home_;
  // Given no value, so that config_file_path resolves under XDG_CONFIG_HOME, as the refused-file
  // test asserts.
  testkit::EnvGuard home_env_{"TOLVANE_HOME", std::nullopt};
  testkit::EnvGuard config_home_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  testkit::EnvGuard data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  // Declared last, so it is built once the environment is in place and destroyed before the guards
  // put the old values back.
  App app;
};

TEST_F(Konami, Sequences) {
  struct Case {
    const char* what;
    std::vector<KeyEvent> keys;
    // The number of lines expected, since konami_step returns one line per completion; above zero
    // it also means that the look must end up unlocked.
    std::size_t completions;
  } cases[] = {
      {"the sequence", {press(up), press(up), press(down), press(down), press(left), press(right), press(left),
                        press(right), press(Key::B), press(Key::A)}, 1},
      {"other keys between", {press(up), press(up), press(Key::X), press(down), press(down), press(Key::Enter),
                              press(left), press(right), press(left), press(right), press(Key::B), press(Key::A)}, 1},
      {"eleven codes, the last ten the sequence", {press(Key::A), press(up), press(up), press(down), press(down),
                                                   press(left), press(right), press(left), press(right), press(Key::B),
                                                   press(Key::A)}, 1},
      {"modifiers are not looked at", {press(up), press(up), press(down), press(down), press(left), press(right),
                                       press(left), press(right), press(Key::B, {.shift = true}), press(Key::A)}, 1},
      {"an arrow too many breaks it", {press(up), press(up), press(down), press(down), press(down), press(left),
                                       press(right), press(left), press(right), press(Key::B), press(Key::A)}, 0},
      {"twice in a row", {press(up), press(up), press(down), press(down), press(left), press(right), press(left),
                          press(right), press(Key::B), press(Key::A), press(up), press(up), press(down), press(down),
                          press(left), press(right), press(left), press(right), press(Key::B), press(Key::A)}, 2},
  };
  for (const Case& c : cases) {
    // One App serves all the cases, so the keys remembered from the previous case are dropped
    // before the next one.
    app.konami_history.clear();
    // Locked again for each case: an unlock left over would fail the case with no completion, and
    // would turn the first line of the double case into the re-armed one.
    app.settings.pixie_unlocked = false;
    FrameInput input;
    for (const KeyEvent& key : c.keys) input.events.emplace_back(key);
    // With an arrow too many, the last ten codes begin up, down, down, down, so they do not match
    // and no line comes back. With X and Enter in between, those two are not counted and the ten
    // codes still stand together.
    const std::vector<std::string> lines = konami_step(app, input);
    EXPECT_EQ(lines.size(), c.completions) << c.what;
    EXPECT_EQ(app.settings.pixie_unlocked, c.completions > 0) << c.what;
    // Twenty keys in one frame complete the sequence at the tenth and again at the twentieth. The
    // first completion finds the look locked and announces the unlock; the second finds it
    // unlocked and only re-arms it.
    if (c.completions == 2) {
      EXPECT_EQ(lines[0], "✦ konami unlocked — pixel mode online. press Ctrl+Shift+B to toggle the look.");
      EXPECT_EQ(lines[1], "✦ pixel mode re-armed. press Ctrl+Shift+B to toggle.");
    }
  }
}

TEST_F(Konami, AltLeftIsTheShortcutTablesNotTheSequences) {
  FrameInput input = typed({press(up), press(up), press(down), press(down), press(left), press(right),
                            press(left, {.alt = true}), press(right), press(Key::B), press(Key::A)});
  // Has to run before konami_step. The seventh key, the second left, carries Alt, and the sequence
  // ignores modifiers, so it would complete on the untouched input; with that event taken out only
  // nine codes remain.
  run_shortcut_table(app, input, Clock::now());
  EXPECT_TRUE(konami_step(app, input).empty());
  EXPECT_FALSE(app.settings.pixie_unlocked);
}

TEST_F(Konami, UnlockIsSavedAndCtrlShiftBThenFlipsTheLook) {
  FrameInput input = typed({press(up), press(up), press(down), press(down), press(left), press(right), press(left),
                            press(right), press(Key::B), press(Key::A)});
  ASSERT_EQ(konami_step(app, input).size(), 1u);
  // Unlocking also switches the look on, which is why the chord further down switches it off.
  EXPECT_TRUE(app.settings.pixie_active);
  const auto path = config_file_path();
  ASSERT_TRUE(path);
  // Read straight after the call, with no further frame or flush: the step itself must have
  // written the file.
  std::string saved = testkit::read_file(*path);
  EXPECT_NE(saved.find("pixie_unlocked = true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("pixie_active = true"), std::string::npos) << saved;

  FrameInput chord = typed({press(Key::B, {.ctrl = true, .shift = true, .command = true})});
  run_shortcut_table(app, chord, Clock::now());
  EXPECT_FALSE(app.settings.pixie_active);
  // Read again because `saved` is a copy of the earlier text; the chord has to write its change at
  // once as well.
  saved = testkit::read_file(*path);
  EXPECT_NE(saved.find("pixie_active = false"), std::string::npos) << saved;
}

TEST_F(Konami, AnUnlockTheFileRefusesHoldsForTheRunAndIsWarnedAbout) {
  const auto path = config_file_path();
  ASSERT_TRUE(path);
  // Asserted before anything is written, so the broken text can only land in this test's own
  // folder.
  ASSERT_EQ(*path, home_.path() / "config" / "tolvane" / "config.toml");
  std::filesystem::create_directories(path->parent_path());
  // The table header lacks its closing bracket, so the file does not parse as TOML. That, and not
  // a missing folder or permission, is what makes the save fail.
  const std::string broken = "[app\npixie_unlocked = false\n";
  testkit::write_file(*path, broken);
  std::vector<std::pair<log::Level, std::string>> lines;
  log::install_for_tests({.filter = "info", .to_stderr = false,
                          .capture = [&](log::Level level, std::string_view target, std::string_view line) {
                            // Lines from other targets are dropped, so they cannot upset the count
                            // of exactly one warning.
                            if (target.starts_with("tolvane::app")) lines.push_back({level, std::string(line)});
                          }});
  const std::vector<std::string> said = konami_step(
      app, typed({press(up), press(up), press(down), press(down), press(left), press(right), press(left),
                  press(right), press(Key::B), press(Key::A)}));
  // The capture refers to the local `lines`, so it is replaced before the assertions, any of which
  // may leave the test early.
  log::install_for_tests({.filter = "info"});
  EXPECT_EQ(said.size(), 1u);
  EXPECT_TRUE(app.settings.pixie_unlocked);
  EXPECT_TRUE(app.settings.pixie_active);
  // The refused file keeps every byte: a failed save must not replace the user's text with fresh
  // settings.
  EXPECT_EQ(testkit::read_file(*path), broken);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Level::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("konami :: could not save the unlocked pixel look: tolvane's settings file "
                                          "has a mistake in it ("))
      << lines[0].second;
}

TEST_F(Konami, TheRunningCompanionCelebratesAndTellsHowToToggle) {
  const std::initializer_list<KeyEvent> sequence = {press(up),    press(up),     press(down),   press(down),
                                                    press(left),  press(right),  press(left),   press(right),
                                                    press(Key::B), press(Key::A)};
  // No companion process is started. The step only needs these records: it adds its lines to the
  // chat in `shared` and sets the pose in `slots`.
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->shared = std::make_shared<daemon::DaemonShared>();
  app.daemon->slots = std::make_shared<daemon::DaemonSlots>();
  // Taken on either side of both calls to bracket the moment the step read the clock, as that
  // exact time is unknown here.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(konami_step(app, typed(sequence)).size(), 1u);
  // The look is already unlocked by now, so this call yields the re-armed line and sets the pose
  // anew.
  ASSERT_EQ(konami_step(app, typed(sequence)).size(), 1u);
  const auto after = std::chrono::steady_clock::now();

  std::vector<std::string> bodies;
  for (const daemon::ChatMessage& message : app.daemon->shared->chat) {
    EXPECT_EQ(message.speaker, daemon::ChatSpeaker::System);
    bodies.push_back(message.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "✦ konami unlocked — pixel mode online. press Ctrl+Shift+B to toggle the look.",
                        "✦ pixel mode re-armed. press Ctrl+Shift+B to toggle."}));
  ASSERT_EQ(app.daemon->shared->chat.size(), 2u);
  // Both lines come from the same speaker in quick succession, yet each needs an id of its own.
  EXPECT_NE(app.daemon->shared->chat[0].id, app.daemon->shared->chat[1].id);
  // A line of the system's does not mark the companion as wanting the user.
  EXPECT_EQ(app.daemon->shared->unread, 0);

  ASSERT_TRUE(app.daemon->slots->pose);
  EXPECT_EQ(app.daemon->slots->pose->first, "celebrating");
  // The pose is kept with its end time, four seconds after the step. If the calls ran between 10.0
  // s and 10.1 s, the end must lie between 14.0 s and 14.1 s.
  EXPECT_GE(app.daemon->slots->pose->second, before + std::chrono::seconds(4));
  EXPECT_LE(app.daemon->slots->pose->second, after + std::chrono::seconds(4));
}

}  // namespace
}  // namespace tolvane::app
