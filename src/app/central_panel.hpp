// The central panel: the space the side panels leave, filled with the
// theme's deepest colour, holding the deck's tiles. Until the deck has more
// than one tile to lay out, the tile of the active tab fills it.
#pragma once

#include "app/frame.hpp"

namespace tolvane::app {

struct App;

// Draws the panel and the active tab's tile, and ticks every tab it did
// not draw so that their shells keep draining. The tile takes keys and
// clicks only while the command bar does not hold the keyboard.
void central_panel(App& app, Frame& frame);

}  // namespace tolvane::app
