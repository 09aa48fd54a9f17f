// What a key press or typed text sends to the program in a terminal: the
// key table of the terminal view, kept apart from drawing so that it is a
// pure function over the frame's input events and the terminal's modes.
#pragma once

#include "input.hpp"

#include <string>
#include <string_view>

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

}  // namespace tolvane
