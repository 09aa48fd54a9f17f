// The input side of a shell tab: the requests the view makes from input
// events (bytes, pastes, copies) applied to the program and the clipboard.
#pragma once

#include "input/terminal_keys.hpp"
#include "shell/tab.hpp"

namespace tolvane {

// Follows the typed line, then writes, pastes or copies.
void apply_terminal_input(Tab& tab, const ClipboardWriter& clipboard, const TerminalInput& input);

}  // namespace tolvane
