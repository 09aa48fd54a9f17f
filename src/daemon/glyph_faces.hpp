// The companion's seven built-in glyph faces: small looping animations of
// one character on a 40 by 40 grid of coloured cells, each grid written as
// text rows whose letters name colours; which face a state word chooses,
// and where each cell of a frame lands in a rectangle. The painting itself
// is the window's; this holds no toolkit.
#pragma once

#include "base/color.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::daemon {

inline constexpr std::uint32_t glyph_grid_size = 40;

struct GlyphOverlay {
  std::vector<std::string> rows;
  std::uint32_t col = 0;
  std::uint32_t row = 0;
};

struct GlyphFrame {
  std::vector<std::string> rows;  // 40 rows of 40 cells, top row first
  std::vector<GlyphOverlay> overlays;
};

struct GlyphFace {
  std::string name;
  std::vector<GlyphFrame> frames;
  std::vector<std::uint32_t> durations;  // milliseconds, one per frame
  std::uint32_t default_duration = 0;    // for a frame beyond `durations`
  bool looping = true;
};

// The seven faces in their fixed order: idle, typing, speaking, thinking,
// listening, celebrating, battling_bugs. Built once, never changed.
const std::array<GlyphFace, 7>& glyph_faces();

// The face a companion state word chooses; a word it does not know (and an
// empty one) gives "idle".
const GlyphFace& glyph_face_for_state(std::string_view word);
// The face for one of the avatar's own state words, or none.
const GlyphFace* glyph_face_exact(std::string_view word);

// A cell letter's colour, opaque; none for a transparent cell (a blank or
// "."). Characters without a colour of their own paint the marker colour.
std::optional<Color> glyph_cell_color(char32_t letter);
inline constexpr Color glyph_marker_color = Color::rgb(0xFF, 0x00, 0xDC);

struct GlyphRect {
  float x = 0, y = 0, width = 0, height = 0;
};

// One filled rectangle to paint.
struct GlyphCell {
  GlyphRect rect;
  Color color;
};

// Every cell a frame paints into `area`, in painting order (the grid, then
// each overlay): cells are the area's fortieth, each drawn a little larger
// (rounded up plus half a unit) so neighbours leave no gaps; cells beyond
// the grid's 40 rows or columns are skipped. Nothing for an area without
// width or height.
std::vector<GlyphCell> glyph_frame_cells(const GlyphFrame& frame, GlyphRect area);

}  // namespace tolvane::daemon
