// A vesk tile's body: loading and refusal notices, the review card, and
// the running canvas with its bars, status overlays, the vesk's question,
// the card for an action it proposes, and the person's pointer and keys
// passed on to it. UI thread only, inside a frame.
#pragma once

#include "app/frame.hpp"
#include "input/input.hpp"
#include "shell/tab.hpp"
#include "vesk/view.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace tolvane::app {

// Draws the vesk tab's body in `area`; `active` is whether the tile has
// the keyboard this frame.
void vesk_tile_body(Tab& tab, Frame& frame, const Rect& area, bool active);

// The legacy browser key code of a key; none for keys that send nothing.
std::optional<int32_t> vesk_key_code(Key key);

// The canvas fitted into `area`, centred: its rectangle (x, y, w, h).
Rect fit_canvas(const Rect& area, std::array<uint32_t, 2> canvas);

// A point of the window in canvas pixels, clamped to the canvas.
std::array<float, 2> canvas_point(const Rect& image, std::array<uint32_t, 2> canvas, float x, float y);

}  // namespace tolvane::app
