// Shortcut matching and chord labels.
#include "input/keys.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The rows walk the branches of `chord_label`. Symbols are gathered as flags before anything is
// written, so "⇧⌘T" and "⌘⇧T" read the same. Only the character after the symbols picks the words:
// "⌘1-9" sees "1", writes "Alt+" and copies "1-9" as it stands. In "⌘⌥ arrows" the blank is
// dropped, so the words join as "Alt+Shift+arrows". A lone "⌘" keeps its closing "+", while "⌃⇧"
// at the end of a text gets none.
TEST(ChordLabel, RewritesChordsForThisPlatform) {
  const std::pair<const char*, const char*> cases[] = {
      {"⌘T", "Ctrl+Shift+T"},
      {"⌘1", "Alt+1"},
      {"⌘,", "Ctrl+,"},
      {"⌘+", "Ctrl++"},
      {"⌘⇧T", "Alt+Shift+T"},
      {"⇧⌘T", "Alt+Shift+T"},
      {"⌘⌥T", "Ctrl+Alt+Shift+T"},
      {"⌘⌥←", "Alt+Shift+←"},
      {"⌘⇧←", "Ctrl+Shift+←"},
      {"⌘Q", "Alt+F4"},
      {"⌘↵", "Ctrl+Shift+Enter"},
      {"⌘⌥ arrows", "Alt+Shift+arrows"},
      {"⌘⌥⇧ arrows", "Ctrl+Alt+Shift+arrows"},
      {"⌘ arrow ×2", "Alt+arrow ×2"},
      {"⌘←→↑↓", "Alt+←→↑↓"},
      {"⌘1-9", "Alt+1-9"},
      {"⇧-drag", "Shift-drag"},
      {"⌘-drag", "Ctrl-drag"},
      {"⌘-click", "Ctrl-click"},
      {"⌘+/-/0", "Ctrl++/-/0"},
      {"⌃C", "Ctrl+C"},
      {"⌃⇧", "Ctrl+Shift"},
      {"⇧ Enter", "Shift Enter"},
      {"⌘", "Ctrl+Shift+"},
      {"no chords here", "no chords here"},
      {"Ctrl+Shift+T", "Ctrl+Shift+T"},
      {"⌘T new tab · ⌘W close", "Ctrl+Shift+T new tab · Ctrl+Shift+W close"},
  };
  for (auto [input, expected] : cases) EXPECT_EQ(chord_label(input), expected) << input;
}

// Without a physical key only the logical key can match, since an empty optional never equals a
// key.
KeyEvent press(Key key, Modifiers mods, std::optional<Key> physical = std::nullopt) {
  return KeyEvent{.key = key, .physical_key = physical, .pressed = true, .repeat = false, .modifiers = mods};
}

// The written form of a chord, without `ctrl`. The sets below that hold Ctrl set `command` as
// well, as the window layer reports it on Linux.
constexpr Modifiers command{.command = true};
constexpr Modifiers ctrl{.ctrl = true, .command = true};
constexpr Modifiers ctrl_shift{.ctrl = true, .shift = true, .command = true};
constexpr Modifiers ctrl_alt_shift{.alt = true, .ctrl = true, .shift = true, .command = true};
constexpr Modifiers alt{.alt = true};
constexpr Modifiers alt_shift{.alt = true, .shift = true};
constexpr Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};

// Command+T becomes Ctrl+Shift+T: Ctrl alone lacks the Shift, but an extra Alt does no harm,
// because a pattern with Ctrl does not forbid other modifiers. Command+1 becomes Alt+1, and a
// pattern without Ctrl refuses a held Ctrl, so Ctrl+Alt+1 stays in the input.
TEST(ConsumeShortcut, MatchesTheTranslatedChordOnly) {
  struct Case {
    Key key;
    Modifiers written;
    Modifiers held;
    bool consumed;
  };
  const Case cases[] = {
      {Key::T, command, ctrl_shift, true},
      {Key::T, command, ctrl_alt_shift, true},
      {Key::T, command, ctrl, false},
      {Key::Num1, command, alt, true},
      {Key::Num1, command, alt_shift, true},
      {Key::Num1, command, ctrl_alt, false},
      {Key::Minus, command, ctrl, true},
      {Key::Minus, command, ctrl_shift, true},
      {Key::ArrowLeft, command, alt, true},
      {Key::ArrowLeft, command, ctrl_alt, false},
      {Key::ArrowLeft, {.shift = true, .command = true}, ctrl_shift, true},
      {Key::J, {.shift = true, .command = true}, alt_shift, true},
      {Key::J, {.shift = true, .command = true}, ctrl_alt_shift, false},
      {Key::ArrowUp, {.alt = true, .command = true}, alt_shift, true},
  };
  for (const auto& c : cases) {
    FrameInput input{{press(c.key, c.held)}};
    EXPECT_EQ(consume_shortcut(input, c.written, c.key), c.consumed)
        << "key " << static_cast<int>(c.key);
    // A refused press must stay in the list, or the terminal and the widgets would lose it.
    EXPECT_EQ(input.events.empty(), c.consumed);
  }
}

TEST(ConsumeShortcut, RemovesEveryPressOfTheFrameAndTheAltText) {
  // The first press goes and "1" moves into its place, so it goes too. "x" then follows no removed
  // press and stays. The repeat counts as a press and takes the last "1" with it.
  FrameInput input{{press(Key::Num1, alt), TextEvent{"1"}, TextEvent{"x"},
                    KeyEvent{.key = Key::Num1, .pressed = true, .repeat = true, .modifiers = alt},
                    TextEvent{"1"}}};
  EXPECT_TRUE(consume_shortcut(input, command, Key::Num1));
  ASSERT_EQ(input.events.size(), 1u);
  EXPECT_EQ(std::get<TextEvent>(input.events[0]).text, "x");
  // Text alone never matches, so the "x" left over does not count as a second use of the shortcut.
  EXPECT_FALSE(consume_shortcut(input, command, Key::Num1));
}

TEST(ConsumeShortcut, KeepsTextAfterCtrlChordsAndNeverTakesReleases) {
  // The pattern for T holds Ctrl and T is not in the plain-Ctrl group, so the text behind the
  // press is kept. The release fails on `pressed` before its key is compared.
  FrameInput input{{press(Key::T, ctrl_shift), TextEvent{"typed"},
                    KeyEvent{.key = Key::T, .pressed = false, .modifiers = ctrl_shift}}};
  EXPECT_TRUE(consume_shortcut(input, command, Key::T));
  ASSERT_EQ(input.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TextEvent>(input.events[0]));
  EXPECT_FALSE(std::get<KeyEvent>(input.events[1]).pressed);
}

// The window system sends "," after Ctrl+, (it sends no control character
// for punctuation): the chord takes it along, and only its own character.
TEST(ConsumeShortcut, PlainCtrlPunctuationTakesItsOwnCharacter) {
  // The comma press takes "," along. "x" is not the minus key's own character, so it outlives the
  // second call.
  FrameInput input{{press(Key::Comma, ctrl), TextEvent{","}, press(Key::Minus, ctrl), TextEvent{"x"}}};
  EXPECT_TRUE(consume_shortcut(input, command, Key::Comma));
  EXPECT_TRUE(consume_shortcut(input, command, Key::Minus));
  ASSERT_EQ(input.events.size(), 1u);
  EXPECT_EQ(std::get<TextEvent>(input.events[0]).text, "x");
}

TEST(ConsumeShortcut, MatchesThePhysicalKeyOnOtherLayouts) {
  // A layout where the key at the T position types another letter.
  FrameInput input{{press(Key::Y, ctrl_shift, Key::T)}};
  EXPECT_TRUE(consume_shortcut(input, command, Key::T));
  EXPECT_TRUE(input.events.empty());
}

}  // namespace
}  // namespace tolvane
