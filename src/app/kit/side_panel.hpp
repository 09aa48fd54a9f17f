// What the foldable side panels share (the dock on the right, the tabs
// sidebar on the left): the width rule, the fold grip on the panel's inner
// edge with what its release decides, and the fold button in the head.
#pragma once

#include "app/frame.hpp"
#include "input/input.hpp"

#include <optional>
#include <string>
#include <string_view>

struct ImVec2;

namespace tolvane::app {

// Below this width a panel is drawn as its narrow rail.
inline constexpr float panel_rail_below = 110.0f;
inline constexpr float panel_folded_width = 50.0f;

// What the fold grip decided when it was let go (or double-clicked).
struct FoldOutcome {
  enum class Kind { None, Fold, Unfold, Resize };
  Kind kind = Kind::None;
  float width = 0.0f;

  friend bool operator==(const FoldOutcome&, const FoldOutcome&) = default;
};

// The panel's width this frame: 50 when folded, else the setting; the live
// width while the grip is dragged; 50 for a value that is not finite; then
// within 50…900 and never more than max(free width − 260, 50).
float side_panel_width(bool collapsed, float setting, std::optional<float> live, float free_width);

// The grip let go at `live`: below 110 folds (nothing when already folded);
// else the width within 120…900 unfolds a folded panel or resizes one that
// moved by at least half a point.
FoldOutcome fold_release(std::optional<float> live, bool collapsed, float setting);

// The grip's drag, followed through the window's own pointer events in
// order (the toolkit sees only the state at frame time, and a press, moves
// and a release may all fall in one frame).
struct FoldGrip {
  std::optional<float>& live_width;  // present while dragged
  bool& dragging;
};

// Where the grip is: the panel's outer edge (the one the width is measured
// from), the grip strip's horizontal span and the panel's height.
struct GripPlace {
  float outer_edge = 0.0f;
  bool right_side = false;  // the panel stands at the window's right edge
  float x0 = 0.0f, x1 = 0.0f;
  float top = 0.0f, bottom = 0.0f;
};

// A press on the strip starts a drag, moves set the live width (the
// pointer's distance from the outer edge within 50…900), the release
// decides with fold_release.
FoldOutcome follow_fold_grip(const FrameInput& input, FoldGrip grip, const GripPlace& place, bool collapsed,
                             float setting);

// Draws the grip over the strip from `min` to `max` (the panel's inner
// edge is at `edge_x`): its line, the resize cursor, "release to fold"
// centred on the panel while a drag would fold; a double click folds or
// unfolds (at the setting within 120…900).
FoldOutcome draw_fold_grip(const char* id, bool dragging, std::optional<float> live, bool collapsed, float setting,
                           const ImVec2& min, const ImVec2& max, float edge_x, const ImVec2& panel_min,
                           const ImVec2& panel_max);

// The fold button's glyph (it points the way the edge will move) and hover text.
struct FoldButtonFace {
  std::string_view glyph;
  std::string hint;

  friend bool operator==(const FoldButtonFace&, const FoldButtonFace&) = default;
};
FoldButtonFace fold_button_face(bool right_side, bool folded, std::string_view panel_name);

// The fold button in a panel's head: the glyph at text size 12, at least
// 22 × 20; true when clicked.
bool panel_fold_button(bool right_side, bool folded, std::string_view panel_name);

}  // namespace tolvane::app
