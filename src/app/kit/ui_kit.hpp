// Drawing helpers the panels share: the status dot and the tile frame with
// its cut corners, accent arms, grip ticks and title (the hint button and
// the text measurement live with the other small widgets). UI thread only,
// inside a frame.
#pragma once

#include "base/color.hpp"

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::app {

// The toolkit's packed straight-alpha colour for a premultiplied one.
unsigned paint(Color color);

// The monospace font, for the kit's own texts.
ImFont* mono_font();

// A line of monospace text at `size` points in `ink` at the cursor.
void mono_label(std::string_view text, float size, Color ink);

// A small status square, optionally over a faint halo.
void status_dot(ImDrawList* painter, ImVec2 centre, Color color, bool halo);

struct HudStyle {
  Color line;
  Color accent;
  Color title;
  bool active = false;
};

// The sizes of a tile frame for its rectangle.
struct HudGeometry {
  float cut = 0.0f;    // the cut corners' size
  float arm = 0.0f;    // the accent arms' length
  float thin = 0.0f;   // outline width
  float thick = 0.0f;  // arm width
  bool grips = false;  // grip ticks on the right edge
  float grip_gap = 0.0f;
};
HudGeometry hud_geometry(float width, float height, bool active);

// The title as it fits a free width: whole, else the longest start of it
// followed by "…" (found by bisection over character counts), else none
// when even "…" does not fit.
std::optional<std::string> fit_hud_title(std::string_view title, float free_width,
                                         const std::function<float(std::string_view)>& measure);

// The frame drawn around a tile, with an optional title set into its top edge.
void hud_box(ImDrawList* painter, ImVec2 min, ImVec2 max, const HudStyle& style,
             std::optional<std::string_view> title);

}  // namespace tolvane::app
