// The per-frame upkeep of a tab that is not drawn this frame (minimized,
// behind another, or closed but still held): its shell keeps draining so
// its output queue does not fill and hold the program up.
#pragma once

#include "shell/tab.hpp"

namespace tolvane {

// Puts back earlier output, pumps the shell's output and clears the
// per-frame focus; a console is told it lost the focus.
void tab_tick(Tab& tab);

}  // namespace tolvane
