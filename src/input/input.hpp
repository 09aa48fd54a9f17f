// The frame's input as an ordered list of events. The window layer fills it
// from the windowing system each frame; shortcuts and tiles consume from it,
// and only what is left reaches the widgets. Keeping our own list keeps the
// order of presses and text, and a key pressed and released within one
// frame is not lost.
#pragma once

#include <cstdint>
#include <memory>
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

  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct KeyEvent {
  Key key;
  std::optional<Key> physical_key;  // the key at that position on a US layout
  bool pressed = true;
  bool repeat = false;
  Modifiers modifiers;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Text typed by a press without ctrl or command; the window layer appends it
// directly after the key event that produced it.
struct TextEvent {
  std::string text;

  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

// The copy, cut and paste chords of the platform (Ctrl+C, Ctrl+Insert;
// Ctrl+X, Shift+Delete; Ctrl+V, Shift+Insert) arrive as these events just
// before the key event of the same press.
struct CopyEvent {
  friend bool operator==(const CopyEvent&, const CopyEvent&) = default;
};
struct CutEvent {
  friend bool operator==(const CutEvent&, const CutEvent&) = default;
};
struct PasteEvent {
  std::string text;  // the clipboard's text at the press

  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

enum class PointerButton { Primary, Secondary, Middle, Extra1, Extra2 };

// The pointer moved to a place, in points from the window's top-left.
struct PointerMovedEvent {
  float x = 0.0f;
  float y = 0.0f;

  friend bool operator==(const PointerMovedEvent&, const PointerMovedEvent&) = default;
};

struct PointerButtonEvent {
  float x = 0.0f;
  float y = 0.0f;
  PointerButton button = PointerButton::Primary;
  bool pressed = true;
  Modifiers modifiers;

  friend bool operator==(const PointerButtonEvent&, const PointerButtonEvent&) = default;
};

// The pointer left the window.
struct PointerGoneEvent {
  friend bool operator==(const PointerGoneEvent&, const PointerGoneEvent&) = default;
};

// Scrolling, in lines (positive y scrolls up, positive x scrolls right).
struct WheelEvent {
  float x = 0.0f;
  float y = 0.0f;
  Modifiers modifiers;

  friend bool operator==(const WheelEvent&, const WheelEvent&) = default;
};

// A file or a text dropped on the window.
struct DropEvent {
  enum class Kind { File, Text };
  Kind kind = Kind::File;
  std::string content;  // the file's path, or the text

  friend bool operator==(const DropEvent&, const DropEvent&) = default;
};

struct FocusEvent {
  bool focused = true;

  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// The window system asked to close the window (the close button, Alt+F4).
struct CloseRequestEvent {
  friend bool operator==(const CloseRequestEvent&, const CloseRequestEvent&) = default;
};

// A picture of the window's rendered content, rows top to bottom,
// 4 bytes a pixel (red, green, blue, alpha).
struct ScreenshotImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The answer to a screenshot request, delivered in a later frame.
struct ScreenshotEvent {
  std::shared_ptr<const ScreenshotImage> image;

  friend bool operator==(const ScreenshotEvent&, const ScreenshotEvent&) = default;
};

using InputEvent =
    std::variant<KeyEvent, TextEvent, CopyEvent, CutEvent, PasteEvent, PointerMovedEvent,
                 PointerButtonEvent, PointerGoneEvent, WheelEvent, DropEvent, FocusEvent,
                 CloseRequestEvent, ScreenshotEvent>;

struct FrameInput {
  std::vector<InputEvent> events;
};

}  // namespace tolvane
