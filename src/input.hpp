// The frame's input as an ordered list of events. The window layer fills it
// from the windowing system each frame; shortcuts and tiles consume from it,
// and only what is left reaches the widgets. Keeping our own list keeps the
// order of presses and text, and a key pressed and released within one
// frame is not lost.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane {

// The logical keys the program names.
enum class Key {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Minus, Plus, Equals, Comma, Period, Slash, Backslash, Semicolon, Quote, Backtick,
  OpenBracket, CloseBracket,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Modifier flags as the window layer reports them. On Linux `command` is
// the same key as `ctrl`; `mac_cmd` is never set.
struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;
};

struct KeyEvent {
  Key key;
  std::optional<Key> physical_key;  // the key at that position on a US layout
  bool pressed = true;
  bool repeat = false;
  Modifiers modifiers;
};

// Text typed by a press without ctrl or command; the window layer appends it
// directly after the key event that produced it.
struct TextEvent {
  std::string text;
};

using InputEvent = std::variant<KeyEvent, TextEvent>;

struct FrameInput {
  std::vector<InputEvent> events;
};

}  // namespace tolvane
