// The coverage rasteriser every canvas draw goes through (rectangles,
// paths, strokes and glyphs share it): exact signed-area accumulation along
// rows, then one compositing pass over premultiplied RGBA8.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "canvas/canvas.hpp"
#include "canvas/path.hpp"

namespace vesk {

// (v + 127.5) / 255 in integers, exact for products of two bytes.
constexpr uint32_t div255(uint32_t v) { return (v + ((v + 128) >> 8) + 128) >> 8; }

// Adds the signed area coverage of the segment p -> q (after subtracting
// `origin`) to `cells`, a row-major buffer of `rows` rows of `stride` cells
// whose columns run from 0 to `width`; a running sum along a row then gives
// each pixel's coverage. Parts left of 0 are laid onto x = 0 and right of
// `width` onto x = width, so winding is kept; horizontal segments,
// non-finite ones and ones beyond 2^52 add nothing, and additions outside
// the buffer are skipped.
void accumulate_line(std::span<float> cells, uint32_t stride, uint32_t width, uint32_t rows, PointF origin, PointF p,
                     PointF q);

// The number of lines a curve is flattened into: 1 when its deviation is
// at most 0.02 pixels (or NaN), else ceil(sqrt(dev / 0.02)) up to 1024.
uint32_t curve_steps(double deviation);

// The points after p0 of a quadratic or cubic curve flattened by
// `curve_steps`, the last being exactly the curve's end.
template <typename Emit>
void flatten_quad(PointF p0, PointF p1, PointF p2, Emit&& emit) {
  const double dx = p0.x - 2.0 * p1.x + p2.x, dy = p0.y - 2.0 * p1.y + p2.y;
  const uint32_t n = curve_steps(std::hypot(dx, dy) * 0.25);
  for (uint32_t i = 1; i < n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    emit(PointF{static_cast<float>(u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x),
                static_cast<float>(u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y)});
  }
  emit(p2);
}

template <typename Emit>
void flatten_cubic(PointF p0, PointF p1, PointF p2, PointF p3, Emit&& emit) {
  const double d1 = std::hypot(p0.x - 2.0 * p1.x + p2.x, p0.y - 2.0 * p1.y + p2.y);
  const double d2 = std::hypot(p1.x - 2.0 * p2.x + p3.x, p1.y - 2.0 * p2.y + p3.y);
  const uint32_t n = curve_steps(std::max(d1, d2) * 0.75);
  for (uint32_t i = 1; i < n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    emit(PointF{static_cast<float>(u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x),
                static_cast<float>(u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y)});
  }
  emit(p3);
}

// Walks `path` with curves flattened: `on_move(p)` starts a contour,
// `on_line(p, q)` is each straight piece, `on_close()` marks a close (after
// its closing line has been given to `on_line`).
template <typename OnMove, typename OnLine, typename OnClose>
void walk_flattened(const Path& path, OnMove&& on_move, OnLine&& on_line, OnClose&& on_close) {
  PointF current{}, start{};
  size_t at = 0;
  auto line = [&](PointF q) {
    on_line(current, q);
    current = q;
  };
  for (PathVerb verb : path.verbs) {
    switch (verb) {
      case PathVerb::Move:
        current = start = path.points[at++];
        on_move(current);
        break;
      case PathVerb::Line: line(path.points[at++]); break;
      case PathVerb::Quad:
        flatten_quad(current, path.points[at], path.points[at + 1], line);
        at += 2;
        break;
      case PathVerb::Cubic:
        flatten_cubic(current, path.points[at], path.points[at + 1], path.points[at + 2], line);
        at += 3;
        break;
      case PathVerb::Close:
        line(start);
        on_close();
        break;
    }
  }
}

// Every straight line of `path` once curves are flattened, with each
// contour closed back to its start (a move closes the contour before it).
template <typename AddLine>
void for_each_path_line(const Path& path, AddLine&& add_line) {
  PointF current{}, start{};
  walk_flattened(
      path,
      [&](PointF p) {
        if (!(current == start)) add_line(current, start);
        current = start = p;
      },
      [&](PointF p, PointF q) {
        add_line(p, q);
        current = q;
      },
      [] {});
  if (!(current == start)) add_line(current, start);
}

// Fills `path` (every contour closed; overlapping coverage adds up and is
// clamped to 1, so opposite windings cut holes) in `colour`, source-over,
// clipped to the canvas. Answers the pixel box it covered, or none. The
// canvas's accumulator is reused and left zeroed.
std::optional<PixelBox> rasterize_path_fill(Canvas& canvas, const Path& path, CanvasColour colour);

}  // namespace vesk
