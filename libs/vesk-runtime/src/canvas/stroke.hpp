// The stroker: a path and a width become the outline that the rasteriser
// fills (butt caps, miter joins with limit 10, no dashes).
#pragma once

#include <optional>

#include "canvas/path.hpp"

namespace vesk {

inline constexpr double stroke_miter_limit = 10.0;

// The outline of `path` stroked at `width`: one quadrilateral per segment
// and one piece per join, all wound the same way, so the rasteriser's
// clamped coverage paints their union once. None when nothing is left
// (every contour a single point, or a width that is not positive).
std::optional<Path> stroke_outline(const Path& path, double width);

}  // namespace vesk
