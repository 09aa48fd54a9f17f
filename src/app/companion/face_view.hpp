// The companion tile's drawn pieces: a glyph face painted cell by cell,
// the face panel in its HUD frame, the status rows under it, and the
// framed box that shows tolvane's own account of a held proposal's
// buttons. The decisions behind them live in daemon/daemon_view.
#pragma once

#include "app/frame.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/daemon_view.hpp"

#include <imgui.h>

#include <string_view>

namespace tolvane::app {

// Paints one frame of a glyph face into the rectangle.
void draw_glyph_face(ImDrawList* painter, ImVec2 min, ImVec2 max, const daemon::GlyphFrame& frame);

// The face: a square of `side` at the cursor, holding the glyph face
// (mode "pixel"), the avatar (mode "kroml"; empty while none is loaded) or
// the companion's name with a hint, under a HUD frame titled
// "{NAME} // {STATE}". Asks for a frame when the face next changes.
void face_panel_ui(DaemonState& view, const daemon::StatusSnapshot& snapshot, daemon::DaemonHandle& handle,
                   std::string_view avatar_mode, float side, Frame& frame);

// The status line under the face and the ambient-and-budget row.
void daemon_face_ui(const daemon::StatusSnapshot& snapshot, daemon::DaemonHandle& handle, std::string_view mood,
                    Frame& frame);

// The framed account of a held proposal's buttons at the cursor: a fixed
// heading saying tolvane wrote it, then the text unchanged. The colours
// are read from the current theme every time it is drawn.
struct ExplanationBoxResponse {
  ImVec2 min, max;
  bool hovered = false;
};
ExplanationBoxResponse explanation_box(std::string_view explanation);

inline constexpr std::string_view explanation_heading =
    "what the buttons do, written by tolvane from the calls themselves, not by the Daemon";

}  // namespace tolvane::app
