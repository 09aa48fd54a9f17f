// The konami sequence: which keys count, completions with other keys
// between, eleven codes, a second completion, Alt+Left taken by the
// shortcut table first, the unlock written to config.toml, and the
// running companion's celebration and chat lines.
#include "app/finders/konami.hpp"

#include "app/frame/shortcuts.hpp"
#include "config/config.hpp"
#include "daemon/companion.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace tolvane::app {
namespace {

KeyEvent press(Key key, Modifiers modifiers = {}) {
  KeyEvent event{key};
  event.modifiers = modifiers;
  return event;
}

FrameInput typed(std::initializer_list<KeyEvent> keys) {
  FrameInput input;
  for (const KeyEvent& key : keys) input.events.emplace_back(key);
  return input;
}

constexpr Key up = Key::ArrowUp, down = Key::ArrowDown, left = Key::ArrowLeft, right = Key::ArrowRight;

class Konami : public ::testing::Test {
 protected:
  testkit::TempDir home_;
  testkit::EnvGuard home_env_{"TOLVANE_HOME", home_.path().string()};
  App app;
};

TEST_F(Konami, Sequences) {
  struct Case {
    const char* what;
    std::vector<KeyEvent> keys;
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
    app.konami_history.clear();
    app.settings.pixie_unlocked = false;
    FrameInput input;
    for (const KeyEvent& key : c.keys) input.events.emplace_back(key);
    const std::vector<std::string> lines = konami_step(app, input);
    EXPECT_EQ(lines.size(), c.completions) << c.what;
    EXPECT_EQ(app.settings.pixie_unlocked, c.completions > 0) << c.what;
    if (c.completions == 2) {
      EXPECT_EQ(lines[0], "✦ konami unlocked — pixel mode online. press Ctrl+Shift+B to toggle the look.");
      EXPECT_EQ(lines[1], "✦ pixel mode re-armed. press Ctrl+Shift+B to toggle.");
    }
  }
}

TEST_F(Konami, AltLeftIsTheShortcutTablesNotTheSequences) {
  FrameInput input = typed({press(up), press(up), press(down), press(down), press(left), press(right),
                            press(left, {.alt = true}), press(right), press(Key::B), press(Key::A)});
  run_shortcut_table(app, input, Clock::now());
  EXPECT_TRUE(konami_step(app, input).empty());
  EXPECT_FALSE(app.settings.pixie_unlocked);
}

TEST_F(Konami, UnlockIsSavedAndCtrlShiftBThenFlipsTheLook) {
  FrameInput input = typed({press(up), press(up), press(down), press(down), press(left), press(right), press(left),
                            press(right), press(Key::B), press(Key::A)});
  ASSERT_EQ(konami_step(app, input).size(), 1u);
  EXPECT_TRUE(app.settings.pixie_active);
  const auto path = config_file_path();
  ASSERT_TRUE(path);
  std::string saved = testkit::read_file(*path);
  EXPECT_NE(saved.find("pixie_unlocked = true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("pixie_active = true"), std::string::npos) << saved;

  FrameInput chord = typed({press(Key::B, {.ctrl = true, .shift = true, .command = true})});
  run_shortcut_table(app, chord, Clock::now());
  EXPECT_FALSE(app.settings.pixie_active);
  saved = testkit::read_file(*path);
  EXPECT_NE(saved.find("pixie_active = false"), std::string::npos) << saved;
}

TEST_F(Konami, TheRunningCompanionCelebratesAndTellsHowToToggle) {
  const std::initializer_list<KeyEvent> sequence = {press(up),    press(up),     press(down),   press(down),
                                                    press(left),  press(right),  press(left),   press(right),
                                                    press(Key::B), press(Key::A)};
  app.daemon = std::make_shared<daemon::DaemonHandle>();
  app.daemon->shared = std::make_shared<daemon::DaemonShared>();
  app.daemon->slots = std::make_shared<daemon::DaemonSlots>();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(konami_step(app, typed(sequence)).size(), 1u);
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
  EXPECT_NE(app.daemon->shared->chat[0].id, app.daemon->shared->chat[1].id);
  // A line of the system's does not mark the companion as wanting the user.
  EXPECT_EQ(app.daemon->shared->unread, 0);

  ASSERT_TRUE(app.daemon->slots->pose);
  EXPECT_EQ(app.daemon->slots->pose->first, "celebrating");
  EXPECT_GE(app.daemon->slots->pose->second, before + std::chrono::seconds(4));
  EXPECT_LE(app.daemon->slots->pose->second, after + std::chrono::seconds(4));
}

}  // namespace
}  // namespace tolvane::app
