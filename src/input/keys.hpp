// Keyboard shortcuts: every shortcut is written once as a Command chord;
// here it is matched as the modifiers actually pressed on this platform, and
// labels with chord symbols are rewritten in the same words.
#pragma once

#include "input/input.hpp"

#include <string>
#include <string_view>

namespace tolvane {

// Removes every press of the written chord (command plus optional shift and
// alt; other flags ignored) from this frame's input; returns true when one
// was removed. A text event right after a removed Alt press goes with it.
bool consume_shortcut(FrameInput& input, Modifiers chord, Key key);

// Rewrites ⌘ ⌥ ⇧ ⌃ chords in a text as "Ctrl+", "Alt+", "Shift+" words.
// A text without chord symbols comes back unchanged.
std::string chord_label(std::string_view text);

}  // namespace tolvane
