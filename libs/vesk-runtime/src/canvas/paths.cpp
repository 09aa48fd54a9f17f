// The canvas's current path and how fills and strokes turn it into pixels.
// Paths within a guard band around the canvas go to the rasteriser as they
// are; any other is clipped first to a rectangle a little larger than the
// canvas, so coordinates up to 10^15 never reach the rasteriser.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/raster.hpp"
#include "canvas/stroke.hpp"

namespace vesk {
namespace {

constexpr double guard_band = 32768;
// Circles larger than this are cut to their arcs inside the clip rectangle
// instead of being flattened whole.
constexpr double flatten_radius_limit = 131072;
// Past this many pixel steps a hairline is drawn as a 1-pixel outline.
constexpr double hairline_step_limit = 2000000;

double clamp_coordinate(double v) { return std::clamp(v, -coordinate_limit, coordinate_limit); }

bool accepts_point(const Canvas& canvas, double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && canvas.path_points <= path_point_cap;
}

struct Bounds {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(double x, double y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  bool empty() const { return !(x1 >= x0); }
};

Bounds subpath_bounds(const std::vector<Subpath>& subpaths) {
  Bounds b;
  for (const Subpath& sub : subpaths) {
    b.add(sub.start_x, sub.start_y);
    for (const PathElement& e : sub.elements) {
      if (e.kind == PathElement::Kind::Line) {
        b.add(e.x, e.y);
      } else {
        b.add(e.x - e.radius, e.y - e.radius);
        b.add(e.x + e.radius, e.y + e.radius);
      }
    }
  }
  return b;
}

bool within_guard_band(const Canvas& canvas, const Bounds& b, double margin) {
  return b.x0 - margin >= -guard_band && b.y0 - margin >= -guard_band && b.x1 + margin <= canvas.width + guard_band &&
         b.y1 + margin <= canvas.height + guard_band;
}

// A full circle's points after its start (cx + r, cy), around once.
void circle_points(double cx, double cy, double r, std::vector<PointD>& out) {
  const uint32_t n = arc_steps(r, 2 * std::numbers::pi);
  for (uint32_t i = 1; i <= n; ++i) {
    const double phi = 2 * std::numbers::pi * i / n;
    out.push_back(PointD{cx + r * std::cos(phi), cy + r * std::sin(phi)});
  }
}

// The arc of a circle from angle `start` to `end`, both ends included.
void arc_points(double cx, double cy, double r, double start, double end, std::vector<PointD>& out) {
  const uint32_t n = arc_steps(r, end - start);
  for (uint32_t i = 0; i <= n; ++i) {
    const double phi = start + (end - start) * i / n;
    out.push_back(PointD{cx + r * std::cos(phi), cy + r * std::sin(phi)});
  }
}

PointF to_f(PointD p) { return PointF{static_cast<float>(p.x), static_cast<float>(p.y)}; }

// The fill of a path that left the guard band: each subpath a polygon,
// clipped to the canvas and 4 pixels around it.
std::optional<Path> clipped_fill_path(const Canvas& canvas, const std::vector<Subpath>& subpaths) {
  const RectD clip{-4.0, -4.0, canvas.width + 4.0, canvas.height + 4.0};
  PathBuilder builder;
  std::vector<PointD> polygon;
  for (const Subpath& sub : subpaths) {
    polygon.clear();
    const bool big_circle = sub.elements.size() == 1 && sub.elements[0].kind == PathElement::Kind::Circle &&
                            sub.elements[0].radius > flatten_radius_limit;
    if (big_circle) {
      const PathElement& c = sub.elements[0];
      const CircleRect relation = circle_rect_relation(clip, c.x, c.y, c.radius);
      if (relation.kind == CircleRect::Kind::Outside) continue;
      if (relation.kind == CircleRect::Kind::Inside) {
        polygon = {{clip.x0, clip.y0}, {clip.x1, clip.y0}, {clip.x1, clip.y1}, {clip.x0, clip.y1}};
      } else {
        polygon.push_back(PointD{c.x, c.y});
        arc_points(c.x, c.y, c.radius, relation.start, relation.end, polygon);
      }
    } else {
      polygon.push_back(PointD{sub.start_x, sub.start_y});
      for (const PathElement& e : sub.elements) {
        if (e.kind == PathElement::Kind::Line) {
          polygon.push_back(PointD{e.x, e.y});
        } else {
          circle_points(e.x, e.y, e.radius, polygon);
        }
      }
    }
    const std::vector<PointD> clipped = clip_polygon_to_rect(polygon, clip);
    if (clipped.size() <= 2) continue;
    builder.move_to(to_f(clipped[0]));
    for (size_t i = 1; i < clipped.size(); ++i) builder.line_to(to_f(clipped[i]));
    builder.close();
  }
  return builder.finish();
}

// The stroke of a path that left the guard band: polylines cut with
// Liang-Barsky to the canvas, 4 pixels and the stroke's margin around it.
std::optional<Path> clipped_stroke_path(const Canvas& canvas, const std::vector<Subpath>& subpaths, double margin) {
  const double e = 4.0 + margin;
  const RectD clip{-e, -e, canvas.width + e, canvas.height + e};
  struct Polyline {
    std::vector<PointD> points;
    bool closed = false;
  };
  std::vector<Polyline> lines;
  for (const Subpath& sub : subpaths) {
    Polyline line;
    bool broken = false;
    line.points.push_back(PointD{sub.start_x, sub.start_y});
    for (const PathElement& el : sub.elements) {
      if (el.kind == PathElement::Kind::Line) {
        line.points.push_back(PointD{el.x, el.y});
      } else if (el.radius <= flatten_radius_limit) {
        circle_points(el.x, el.y, el.radius, line.points);
      } else {
        // Only the arc inside the clip rectangle is kept, as a polyline of
        // its own.
        broken = true;
        lines.push_back(std::move(line));
        line = Polyline{};
        const CircleRect relation = circle_rect_relation(clip, el.x, el.y, el.radius);
        if (relation.kind == CircleRect::Kind::Partial) {
          Polyline arc;
          arc_points(el.x, el.y, el.radius, relation.start, relation.end, arc.points);
          lines.push_back(std::move(arc));
        }
      }
    }
    if (sub.closed && !broken) {
      line.points.push_back(PointD{sub.start_x, sub.start_y});
      line.closed = true;
    }
    lines.push_back(std::move(line));
  }

  auto inside = [&](PointD p) { return p.x >= clip.x0 && p.x <= clip.x1 && p.y >= clip.y0 && p.y <= clip.y1; };
  PathBuilder builder;
  for (Polyline& line : lines) {
    if (line.points.size() < 2) continue;
    if (line.closed) {
      auto outside = std::find_if(line.points.begin(), line.points.end(), [&](PointD p) { return !inside(p); });
      if (outside == line.points.end()) {
        builder.move_to(to_f(line.points[0]));
        for (size_t i = 1; i + 1 < line.points.size(); ++i) builder.line_to(to_f(line.points[i]));
        builder.close();
        continue;
      }
      // Begin the ring at its first point outside, so every visible run
      // is cut at both ends.
      line.points.pop_back();
      std::rotate(line.points.begin(), line.points.begin() + (outside - line.points.begin()), line.points.end());
      line.points.push_back(line.points.front());
    }
    bool open_run = false;
    for (size_t i = 0; i + 1 < line.points.size(); ++i) {
      const PointD a = line.points[i], b = line.points[i + 1];
      const auto range = clip_segment_to_rect(a, b, clip);
      if (!range) {
        open_run = false;
        continue;
      }
      const auto [t_in, t_out] = *range;
      const PointD from{a.x + (b.x - a.x) * t_in, a.y + (b.y - a.y) * t_in};
      const PointD to{a.x + (b.x - a.x) * t_out, a.y + (b.y - a.y) * t_out};
      if (!open_run || t_in > 0) builder.move_to(to_f(from));
      builder.line_to(to_f(to));
      open_run = t_out >= 1.0;
    }
  }
  return builder.finish();
}

// The pixel steps a hairline of `path` would take inside the canvas.
double hairline_steps(const Canvas& canvas, const Path& path) {
  const RectD clip{0, 0, canvas.width + 1.0, canvas.height + 1.0};
  double sum = 0;
  walk_flattened(
      path, [](PointF) {},
      [&](PointF p, PointF q) {
        const PointD a{p.x, p.y}, b{q.x, q.y};
        if (auto range = clip_segment_to_rect(a, b, clip))
          sum += (range->second - range->first) * std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)) + 1.0;
      },
      [] {});
  return sum;
}

void paint_outline(Canvas& canvas, const Path& path, double width, CanvasColour colour) {
  if (auto outline = stroke_outline(path, width))
    if (auto box = rasterize_path_fill(canvas, *outline, colour)) canvas_mark_dirty(canvas, *box);
}

}  // namespace

void canvas_begin_path(Canvas& canvas) {
  canvas.path.clear();
  canvas.path_points = 0;
}

void canvas_move_to(Canvas& canvas, double x, double y) {
  if (!accepts_point(canvas, x, y)) return;
  canvas.path.push_back(Subpath{{}, clamp_coordinate(x), clamp_coordinate(y), false});
  canvas.path_points += 1;
}

void canvas_line_to(Canvas& canvas, double x, double y) {
  if (!accepts_point(canvas, x, y)) return;
  x = clamp_coordinate(x);
  y = clamp_coordinate(y);
  if (canvas.path.empty()) {
    canvas.path.push_back(Subpath{{PathElement{PathElement::Kind::Line, x, y, 0}}, x, y, false});
    canvas.path_points += 2;
    return;
  }
  canvas.path.back().elements.push_back(PathElement{PathElement::Kind::Line, x, y, 0});
  canvas.path_points += 1;
}

void canvas_close_path(Canvas& canvas) {
  if (canvas.path.empty()) return;
  Subpath& last = canvas.path.back();
  last.closed = true;
  if (canvas.path_points <= path_point_cap) {
    const double sx = last.start_x, sy = last.start_y;
    canvas.path.push_back(Subpath{{}, sx, sy, false});
    canvas.path_points += 1;
  }
}

bool canvas_circle_path(Canvas& canvas, double x, double y, double radius) {
  canvas_begin_path(canvas);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(radius) || radius < 0) return false;
  const double r = std::min(radius, coordinate_limit);
  const double cx = clamp_coordinate(x), cy = clamp_coordinate(y);
  canvas.path.push_back(Subpath{{PathElement{PathElement::Kind::Circle, cx, cy, r}}, r + cx, cy, false});
  canvas.path_points = 2;
  return true;
}

void canvas_fill_path(Canvas& canvas) {
  if (canvas.path.empty() || !(canvas.fill_colour.alpha > 0)) return;
  const Bounds b = subpath_bounds(canvas.path);
  if (b.empty()) return;
  const std::optional<Path> path =
      within_guard_band(canvas, b, 0) ? build_canvas_path(canvas.path) : clipped_fill_path(canvas, canvas.path);
  if (!path) return;
  if (auto box = rasterize_path_fill(canvas, *path, canvas.fill_colour)) canvas_mark_dirty(canvas, *box);
}

void canvas_stroke_subpaths(Canvas& canvas, const std::vector<Subpath>& given) {
  if (given.empty() || !(canvas.stroke_colour.alpha > 0)) return;
  // A circle is stroked as a closed ring: joined where it starts and ends
  // instead of two butt ends leaving a notch there.
  std::vector<Subpath> ring;
  if (given.size() == 1 && given[0].elements.size() == 1 && given[0].elements[0].kind == PathElement::Kind::Circle &&
      !given[0].closed) {
    ring = given;
    ring[0].closed = true;
  }
  const std::vector<Subpath>& subpaths = ring.empty() ? given : ring;
  const double w = canvas.line_width;
  const double margin = w <= 1 ? 2.0 : 2.0 + (w / 2) * 10;
  const Bounds b = subpath_bounds(subpaths);
  if (b.empty()) return;
  const std::optional<Path> path = within_guard_band(canvas, b, margin) ? build_canvas_path(subpaths)
                                                                       : clipped_stroke_path(canvas, subpaths, margin);
  if (!path) return;
  if (w > 1) {
    paint_outline(canvas, *path, w, canvas.stroke_colour);
    return;
  }
  // A hairline: a 1-pixel outline whose strength follows the width.
  CanvasColour faint = canvas.stroke_colour;
  faint.alpha = static_cast<float>(faint.alpha * w);
  if (hairline_steps(canvas, *path) <= hairline_step_limit) {
    if (auto outline = stroke_outline(*path, 1.0)) (void)rasterize_path_fill(canvas, *outline, faint);
    const PathBounds& pb = path->bounds;
    canvas_mark_dirty_bounds(canvas, pb.left, pb.top, pb.right, pb.bottom, margin);
    return;
  }
  paint_outline(canvas, *path, 1.0, faint);
}

void canvas_stroke_path(Canvas& canvas) {
  // Lent, not copied: a stroke reads the path and changes only pixels.
  canvas_stroke_subpaths(canvas, canvas.path);
}

void canvas_stroke_rect(Canvas& canvas, double x, double y, double w, double h) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return;
  if (w == 0 && h == 0) return;
  const double ax = clamp_coordinate(x), ay = clamp_coordinate(y);
  const double bx = clamp_coordinate(x + w), by = clamp_coordinate(y + h);
  Subpath sub{{}, ax, ay, false};
  if (w != 0 && h != 0) {
    sub.elements = {{PathElement::Kind::Line, bx, ay, 0}, {PathElement::Kind::Line, bx, by, 0}, {PathElement::Kind::Line, ax, by, 0}};
    sub.closed = true;
  } else {
    sub.elements = {{PathElement::Kind::Line, bx, by, 0}};
  }
  canvas_stroke_subpaths(canvas, {sub});
}

}  // namespace vesk
