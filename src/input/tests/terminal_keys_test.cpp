// The terminal key table: plain keys, control bytes, the Alt prefix, the
// application cursor mode, and the keys that are left to text events.
#include "input/terminal_keys.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// `pressed` keeps its default of true, so tests for releases have to clear it themselves.
KeyEvent press(Key key, Modifiers modifiers = {}) {
  KeyEvent event{.key = key};
  event.modifiers = modifiers;
  return event;
}

constexpr Modifiers none{};
// `command` is set along with `ctrl` as on Linux, though `terminal_key_bytes` reads only `ctrl`
// and `alt`.
constexpr Modifiers ctrl{.ctrl = true, .command = true};
constexpr Modifiers ctrl_shift{.ctrl = true, .shift = true, .command = true};
constexpr Modifiers alt{.alt = true};
constexpr Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};
constexpr Modifiers shift{.shift = true};

struct Case {
  Key key;
  Modifiers modifiers;
  bool app_cursor;
  // Empty when the key sends nothing. A view made from a literal ends at the first NUL, so a row
  // cannot expect a zero byte this way.
  std::string_view bytes;
};

// With Ctrl alone the control byte is tried first and the key table second. Letters count from 1:
// C gives 1 + 2 = 0x03 and Z gives 1 + 25 = 0x1a. Ctrl+1 is found in neither place and sends
// nothing. With Ctrl and Alt both held neither special case applies, so an arrow keeps its plain
// sequence and a letter is left out.
TEST(TerminalKeyBytes, Table) {
  const Case cases[] = {
      // Plain keys.
      {Key::ArrowUp, none, false, "\x1b[A"},
      {Key::ArrowDown, none, false, "\x1b[B"},
      {Key::ArrowRight, none, false, "\x1b[C"},
      {Key::ArrowLeft, none, false, "\x1b[D"},
      {Key::Home, none, false, "\x1b[H"},
      {Key::End, none, false, "\x1b[F"},
      {Key::Insert, none, false, "\x1b[2~"},
      {Key::Delete, none, false, "\x1b[3~"},
      {Key::PageUp, none, false, "\x1b[5~"},
      {Key::PageDown, none, false, "\x1b[6~"},
      {Key::Tab, none, false, "\t"},
      {Key::Backspace, none, false, "\x7f"},
      {Key::Enter, none, false, "\r"},
      {Key::Escape, none, false, "\x1b"},
      {Key::F1, none, false, "\x1bOP"},
      {Key::F4, none, false, "\x1bOS"},
      {Key::F5, none, false, "\x1b[15~"},
      {Key::F8, none, false, "\x1b[19~"},
      {Key::F10, none, false, "\x1b[21~"},
      {Key::F11, none, false, "\x1b[23~"},
      {Key::F12, none, false, "\x1b[24~"},
      // Shift changes nothing for these keys.
      {Key::Tab, shift, false, "\t"},
      {Key::ArrowUp, shift, false, "\x1b[A"},
      // Application cursor mode: cursor keys and Home/End in SS3 form; the
      // other keys keep their forms.
      {Key::ArrowUp, none, true, "\x1bOA"},
      {Key::ArrowLeft, none, true, "\x1bOD"},
      {Key::Home, none, true, "\x1bOH"},
      {Key::End, none, true, "\x1bOF"},
      {Key::PageUp, none, true, "\x1b[5~"},
      {Key::F1, none, true, "\x1bOP"},
      // Ctrl: control bytes for letters and [ \ ], plain sequences for the
      // table's keys, nothing for the rest.
      {Key::A, ctrl, false, "\x01"},
      {Key::C, ctrl, false, "\x03"},
      {Key::Z, ctrl, false, "\x1a"},
      {Key::C, ctrl_shift, false, "\x03"},
      {Key::OpenBracket, ctrl, false, "\x1b"},
      {Key::Backslash, ctrl, false, "\x1c"},
      {Key::CloseBracket, ctrl, false, "\x1d"},
      {Key::ArrowLeft, ctrl, false, "\x1b[D"},
      {Key::ArrowLeft, ctrl, true, "\x1bOD"},
      {Key::Enter, ctrl, false, "\r"},
      {Key::Num1, ctrl, false, ""},
      {Key::Space, ctrl, false, ""},
      {Key::Slash, ctrl, false, ""},
      // Alt: ESC before a table sequence; letters come as text.
      {Key::ArrowLeft, alt, false, "\x1b\x1b[D"},
      {Key::ArrowLeft, alt, true, "\x1b\x1bOD"},
      {Key::Backspace, alt, false, "\x1b\x7f"},
      {Key::F5, alt, false, "\x1b\x1b[15~"},
      {Key::B, alt, false, ""},
      // Ctrl and Alt together: the plain sequence, no control byte, no ESC.
      {Key::ArrowLeft, ctrl_alt, false, "\x1b[D"},
      {Key::A, ctrl_alt, false, ""},
      // Keys whose characters arrive as text.
      {Key::A, none, false, ""},
      {Key::Space, none, false, ""},
      {Key::Num7, none, false, ""},
      {Key::Minus, shift, false, ""},
  };
  for (const Case& c : cases) {
    // Many rows share one expectation, so the trace tells which one failed; the key shows as its
    // number in the enum.
    SCOPED_TRACE(testing::Message() << "key " << static_cast<int>(c.key) << " ctrl=" << c.modifiers.ctrl
                                    << " alt=" << c.modifiers.alt << " app_cursor=" << c.app_cursor);
    EXPECT_EQ(terminal_key_bytes(press(c.key, c.modifiers), KeyModes{.app_cursor = c.app_cursor}), c.bytes);
  }
}

// Enter would take the key table and Ctrl+C the control byte, so both paths are covered. If
// releases got through, one keystroke would send its bytes twice.
TEST(TerminalKeyBytes, ReleasesSendNothing) {
  KeyEvent release = press(Key::Enter);
  release.pressed = false;
  EXPECT_EQ(terminal_key_bytes(release, {}), "");
  KeyEvent ctrl_c_release = press(Key::C, ctrl);
  ctrl_c_release.pressed = false;
  EXPECT_EQ(terminal_key_bytes(ctrl_c_release, {}), "");
}

// The `repeat` flag is not consulted, so a held Backspace goes on deleting.
TEST(TerminalKeyBytes, RepeatsSendAgain) {
  KeyEvent repeat = press(Key::Backspace);
  repeat.repeat = true;
  EXPECT_EQ(terminal_key_bytes(repeat, {}), "\x7f");
}

// Removing single bytes cannot split a character: in UTF-8 the bytes of a multi-byte character are
// all 0x80 or above, never CR or LF.
TEST(TerminalTextBytes, LineEndsAreLeftToTheEnterKey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ls", "ls"},
      {"ls\r\n", "ls"},
      {"a\nb\rc", "abc"},
      {"\r\n", ""},
      {"", ""},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "h\xc3\xa9 \xf0\x9f\x98\x80"},  // UTF-8 passes untouched
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(terminal_text_bytes(text), bytes) << text;
}

// Like `press`, but can also build the release that follows a press in an event list.
KeyEvent key(Key k, Modifiers m = {}, bool pressed = true) {
  KeyEvent event{.key = k, .pressed = pressed};
  event.modifiers = m;
  return event;
}

// A copy event looks ahead to the next key event for its Shift flag, which is how the two copies
// come out different. The press behind each clipboard event is then swallowed; otherwise Ctrl+C
// would add 0x03 to the copy request. The release of C makes no bytes but is used up as well.
TEST(TerminalInputsFrom, ClipboardChordsTextAndKeysInOrder) {
  FrameInput input;
  input.events = {
      TextEvent{"l"}, key(Key::S), TextEvent{"s\r\n"},
      // Ctrl+C as the window layer reports it: the copy event, then the press.
      CopyEvent{}, key(Key::C, ctrl), key(Key::C, ctrl, false),
      // Ctrl+Shift+C only copies.
      CopyEvent{}, key(Key::C, ctrl_shift),
      CutEvent{}, key(Key::X, ctrl),
      PasteEvent{"a\nb"}, key(Key::V, ctrl),
      key(Key::ArrowLeft, alt), key(Key::ArrowUp), key(Key::D, ctrl), TextEvent{"\r"},
  };
  std::vector<TerminalInput> inputs = terminal_inputs_from(input, false);
  // Nine requests come from sixteen events. The S press yields nothing because its text event
  // carries the letter, and the last "\r" is filtered down to nothing. Pasted text keeps its line
  // feed, unlike typed text. Ctrl+D is the fourth letter, hence 0x04.
  std::vector<TerminalInput> expected = {
      TerminalInput::bytes("l"),
      TerminalInput::bytes("s"),
      TerminalInput::copy_or_interrupt(),
      TerminalInput::copy(),
      TerminalInput::bytes("\x18"),
      TerminalInput::paste("a\nb"),
      TerminalInput::bytes("\x1b\x1b[D"),
      TerminalInput::bytes("\x1b[A"),
      TerminalInput::bytes("\x04"),
  };
  EXPECT_EQ(inputs, expected);
  // Key and text events are removed even when they sent nothing.
  EXPECT_TRUE(input.events.empty()) << "the keyboard's events are used up";
}

// Pointer, wheel and focus events are not the keyboard's, so they are put back in their old order
// for later consumers.
TEST(TerminalInputsFrom, ApplicationCursorModeAndEventsForOthersStay) {
  FrameInput input;
  input.events = {PointerMovedEvent{3, 4}, key(Key::ArrowUp), WheelEvent{0, 1}, FocusEvent{false}};
  std::vector<TerminalInput> inputs = terminal_inputs_from(input, true);
  EXPECT_EQ(inputs, std::vector<TerminalInput>{TerminalInput::bytes("\x1bOA")});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(input.events, (std::vector<InputEvent>{PointerMovedEvent{3, 4}, WheelEvent{0, 1}, FocusEvent{false}}));
}

// An empty paste makes no request yet still swallows the press behind it. Without that, Ctrl+V
// would send its control byte, 1 + 21 = 0x16.
TEST(TerminalInputsFrom, EmptyPasteAndEmptyTextSendNothing) {
  FrameInput input;
  input.events = {PasteEvent{""}, key(Key::V, ctrl), TextEvent{"\n"}};
  EXPECT_TRUE(terminal_inputs_from(input, false).empty());
}

}  // namespace
}  // namespace tolvane
