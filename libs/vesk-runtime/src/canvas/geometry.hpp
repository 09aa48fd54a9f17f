// Geometry between the canvas's path model and the rasteriser: circles as
// Bézier arcs or polygons, how a circle lies against a rectangle, and the
// two clippers that keep huge coordinates away from the rasteriser.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/path.hpp"

namespace vesk {

struct PointD {
  double x = 0, y = 0;
  friend bool operator==(const PointD&, const PointD&) = default;
};

struct RectD {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The rasteriser's path of the canvas's subpaths: one contour each, circles
// as cubic arcs from (cx + r, cy), closed subpaths closed; none when it
// would hold fewer than two verbs or its bounds are not finite.
std::optional<Path> build_canvas_path(const std::vector<Subpath>& subpaths);

// How a circle lies against a rectangle: it misses it, holds it whole, or
// crosses it, seen from the centre under angles [start, end] (0 <= start
// < 2 pi, end >= start; angles from +x towards +y).
struct CircleRect {
  enum class Kind : uint8_t { Outside = 0, Inside = 1, Partial = 2 };
  Kind kind = Kind::Outside;
  double start = 0, end = 0;
};
CircleRect circle_rect_relation(RectD rect, double cx, double cy, double r);

// The polygon clipped to the rectangle (Sutherland-Hodgman), possibly empty.
std::vector<PointD> clip_polygon_to_rect(const std::vector<PointD>& polygon, RectD rect);

// The visible parameter range [t_in, t_out] of segment a -> b within the
// rectangle (Liang-Barsky), or none.
std::optional<std::pair<double, double>> clip_segment_to_rect(PointD a, PointD b, RectD rect);

// The number of equal steps a circular arc of radius r and this sweep is
// flattened into: chords within 0.05 pixels, 1 to 4096.
uint32_t arc_steps(double r, double sweep);

}  // namespace vesk
