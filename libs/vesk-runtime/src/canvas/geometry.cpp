// Circles, clipping and the canvas path's conversion (see geometry.hpp).
#include "canvas/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk {
namespace {

// Turns the canvas's double-precision shapes into what the rasteriser can take. Paths near the
// canvas go through build_canvas_path, which narrows points to float and draws circles as cubic
// arcs. For paths reaching far out, callers flatten circles with arc_steps, find the visible arc
// of a huge one with circle_rect_relation, and cut polygons and segments with the two clippers
// while still in double. Rectangles passed in must have x0 <= x1 and y0 <= y1.
constexpr double two_pi = 2.0 * std::numbers::pi;

PointF narrow(double x, double y) { return PointF{static_cast<float>(x), static_cast<float>(y)}; }

// A whole circle as cubic arcs, starting and ending at (cx + r, cy); no move
// before them, so they continue from the current point.
void add_circle(PathBuilder& builder, double cx, double cy, double r) {
  const double steps = std::ceil(std::pow(r * 0.00027 / 0.01, 1.0 / 6.0));
  // Casting a double beyond the range of uint64_t is undefined, so the size is tested first; r = 0
  // gives n = 0 and takes the four-arc branch.
  const uint64_t n = !(steps > 0) ? 0 : steps >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(steps);
  if (n <= 1) {
    const double k = r * 0.5522847498307935;
    builder.cubic_to(narrow(cx + r, cy + k), narrow(cx + k, cy + r), narrow(cx, cy + r));
    builder.cubic_to(narrow(cx - k, cy + r), narrow(cx - r, cy + k), narrow(cx - r, cy));
    builder.cubic_to(narrow(cx - r, cy - k), narrow(cx - k, cy - r), narrow(cx, cy - r));
    builder.cubic_to(narrow(cx + k, cy - r), narrow(cx + r, cy - k), narrow(cx + r, cy));
    return;
  }
  // Radius 100 gives n = 2 and so 8 arcs; the cap holds the largest circle to 32.
  const uint64_t segments = 4 * std::min<uint64_t>(n, 8);
  const double theta = two_pi / static_cast<double>(segments);
  const double h = 4.0 / 3.0 * std::tan(theta / 4.0) * r;
  double a0 = 0;
  for (uint64_t i = 1; i <= segments; ++i) {
    const double a1 = a0 + theta;
    const double c0 = std::cos(a0), s0 = std::sin(a0);
    // The last point uses exact values, not the cosine and sine of a summed angle, so the ring
    // ends exactly where it began.
    const double c1 = i == segments ? 1.0 : std::cos(a1), s1 = i == segments ? 0.0 : std::sin(a1);
    const double p0x = cx + r * c0, p0y = cy + r * s0;
    const double p1x = cx + r * c1, p1y = cy + r * s1;
    builder.cubic_to(narrow(p0x - h * s0, p0y + h * c0), narrow(p1x + h * s1, p1y - h * c1), narrow(p1x, p1y));
    a0 = a1;
  }
}

// The remainder of v by 2 pi, made non-negative.
double wrap(double v) {
  double m = std::fmod(v, two_pi);
  if (m < 0) m += two_pi;
  return m;
}

}  // namespace

std::optional<Path> build_canvas_path(const std::vector<Subpath>& subpaths) {
  PathBuilder builder;
  for (const Subpath& sub : subpaths) {
    builder.move_to(narrow(sub.start_x, sub.start_y));
    for (const PathElement& e : sub.elements) {
      if (e.kind == PathElement::Kind::Line) {
        builder.line_to(narrow(e.x, e.y));
      } else {
        add_circle(builder, e.x, e.y, e.radius);
      }
    }
    if (sub.closed && builder.verb_count() > 0 && !builder.last_is_close()) builder.close();
  }
  return builder.finish();
}

CircleRect circle_rect_relation(RectD rect, double cx, double cy, double r) {
  const double near = std::hypot(std::clamp(cx, rect.x0, rect.x1) - cx, std::clamp(cy, rect.y0, rect.y1) - cy);
  if (near >= r) return CircleRect{CircleRect::Kind::Outside, 0, 0};
  const PointD corners[4] = {{rect.x0, rect.y0}, {rect.x1, rect.y0}, {rect.x1, rect.y1}, {rect.x0, rect.y1}};
  double far = 0;
  for (const PointD& c : corners) far = std::max(far, std::hypot(c.x - cx, c.y - cy));
  if (r >= far) return CircleRect{CircleRect::Kind::Inside, 0, 0};
  const double m = std::atan2((rect.y0 + rect.y1) * 0.5 - cy, (rect.x0 + rect.x1) * 0.5 - cx);
  double lo = INFINITY, hi = -INFINITY;
  for (const PointD& c : corners) {
    const double t = std::atan2(c.y - cy, c.x - cx);
    // Brings each corner's angle within half a turn of the middle direction m, so a rectangle
    // lying across the atan2 seam is not seen the long way round: with m = pi, corners at 3.0 and
    // -3.0 become 3.0 and 3.28.
    const double u = wrap(t - m + std::numbers::pi) - std::numbers::pi + m;
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  double k = std::trunc(lo / two_pi);
  // trunc rounds towards zero, so a negative lo needs one turn more: -0.5 gives k = -1 and start
  // 5.78. The end moves by the same turns and may pass 2 pi.
  if (std::fmod(lo, two_pi) < 0) k -= 1;
  return CircleRect{CircleRect::Kind::Partial, lo - two_pi * k, hi - two_pi * k};
}

std::vector<PointD> clip_polygon_to_rect(const std::vector<PointD>& polygon, RectD rect) {
  std::vector<PointD> in = polygon, out;
  for (int edge = 0; edge < 4 && !in.empty(); ++edge) {
    out.clear();
    auto inside = [&](PointD p) {
      switch (edge) {
        case 0: return p.x >= rect.x0;
        case 1: return p.x <= rect.x1;
        case 2: return p.y >= rect.y0;
        default: return p.y <= rect.y1;
      }
    };
    auto cross = [&](PointD s, PointD p) {
      if (edge < 2) {
        const double e = edge == 0 ? rect.x0 : rect.x1;
        // s and p lie on opposite sides of the edge, so the divisor is not zero: with x0 = -4, the
        // side from (-12, 0) to (4, 8) is cut at (-4, 4).
        return PointD{e, s.y + (e - s.x) / (p.x - s.x) * (p.y - s.y)};
      }
      const double e = edge == 2 ? rect.y0 : rect.y1;
      return PointD{s.x + (e - s.y) / (p.y - s.y) * (p.x - s.x), e};
    };
    // Starting from the last point makes the closing side of the polygon get cut as well.
    PointD s = in.back();
    for (const PointD& p : in) {
      if (inside(p)) {
        if (!inside(s)) out.push_back(cross(s, p));
        out.push_back(p);
      } else if (inside(s)) {
        out.push_back(cross(s, p));
      }
      s = p;
    }
    std::swap(in, out);
  }
  return in;
}

std::optional<std::pair<double, double>> clip_segment_to_rect(PointD a, PointD b, RectD rect) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t_in = 0, t_out = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - rect.x0, rect.x1 - a.x, a.y - rect.y0, rect.y1 - a.y};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return std::nullopt;
      continue;
    }
    const double t = q[i] / p[i];
    // A negative p enters across this edge, a positive one leaves. From (-10, 0) to (10, 0) with x
    // limited to 0..5, the range becomes [0.5, 0.75].
    if (p[i] < 0) {
      t_in = std::max(t_in, t);
    } else {
      t_out = std::min(t_out, t);
    }
  }
  if (!(t_in <= t_out)) return std::nullopt;
  return std::make_pair(t_in, t_out);
}

uint32_t arc_steps(double r, double sweep) {
  if (r <= 0.05) return 1;
  // theta is half the angle of a chord that strays 0.05 from the arc. Radius 10 gives 0.100, so a
  // full circle takes ceil(6.283 / 0.200) = 32 steps.
  const double theta = std::acos(std::clamp(1.0 - 0.05 / r, -1.0, 1.0));
  // For a huge radius 0.05 / r vanishes in rounding and theta is 0, which must not become a
  // divisor.
  if (!(2 * theta > 0)) return 4096;
  const double n = std::ceil(sweep / (2 * theta));
  if (!(n >= 1)) return 1;
  return n >= 4096 ? 4096U : static_cast<uint32_t>(n);
}

}  // namespace vesk
