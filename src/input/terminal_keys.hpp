// What a key press or typed text sends to the program in a terminal: the
// key table of the terminal view, kept apart from drawing so that it is a
// pure function over the frame's input events and the terminal's modes.
#pragma once

#include "input/input.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The terminal modes that change what keys send.
struct KeyModes {
  // The program asked for application cursor keys (DECCKM): the cursor keys
  // and Home/End send their SS3 forms, which is what the key descriptions
  // of TERM=xterm-256color promise once a program switched the mode on.
  bool app_cursor = false;
};

// The bytes one key event sends; empty for releases and for keys whose
// character arrives as text instead (space, digits, plain letters).
// Ctrl (without Alt) turns letters and [ \ ] into control bytes; Alt
// (without Ctrl) puts ESC before a sequence.
std::string terminal_key_bytes(const KeyEvent& event, KeyModes modes);

// Typed text as it goes to the program: line ends are left to the Enter
// key, so every CR and LF byte is removed.
std::string terminal_text_bytes(std::string_view text);

// One request the view makes from an input event, applied in order.
struct TerminalInput {
  enum class Kind : std::uint8_t { Bytes, Paste, Copy, CopyOrInterrupt };
  Kind kind = Kind::Bytes;
  std::string data;  // Bytes: the bytes; Paste: the text

  static TerminalInput bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static TerminalInput paste(std::string text) { return {Kind::Paste, std::move(text)}; }
  static TerminalInput copy() { return {Kind::Copy, {}}; }
  static TerminalInput copy_or_interrupt() { return {Kind::CopyOrInterrupt, {}}; }
  friend bool operator==(const TerminalInput&, const TerminalInput&) = default;
};

// The inputs this frame's events make for a terminal with the keyboard
// focus; the events used are removed from `input`. Copy is plain copy with
// Shift held and copy-or-interrupt without; the key press that produced a
// copy, cut or paste event sends nothing of its own.
std::vector<TerminalInput> terminal_inputs_from(FrameInput& input, bool app_cursor);

}  // namespace tolvane
