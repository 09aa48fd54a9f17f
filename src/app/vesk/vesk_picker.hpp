// The vesk picker: every vesk the local catalog knows (included,
// installed, or in a folder on this computer) as one row; choosing a
// runnable row opens it in a tile. Arrows, Enter and Escape drive it; its
// footer leads to the vesk store and to the vesks folder.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"

#include <cstddef>

namespace tolvane::app {

// The selection after this frame's arrows among `count` runnable rows:
// first brought into range, then Down, then Up, both wrapping.
std::size_t vesk_picker_move(std::size_t selection, std::size_t count, bool down, bool up);

// Whether the picker is shown.
bool vesk_picker_shown(const App& app);

// Each frame while it is open: its keys, the window, and what was chosen.
void vesk_picker_step(App& app, Frame& frame);

}  // namespace tolvane::app
