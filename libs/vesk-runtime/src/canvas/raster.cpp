// The coverage rasteriser (see raster.hpp).
#include "canvas/raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace vesk {
namespace {

// floor and ceil of values well inside the 64-bit range, without the
// library calls the baseline instruction set needs for them.
inline double fast_floor(double v) {
  const auto i = static_cast<double>(static_cast<int64_t>(v));
  // The cast cuts toward zero, so only a negative fraction ends up above v: -1.5 becomes -1 here
  // and then -2.
  return i > v ? i - 1.0 : i;
}
inline double fast_ceil(double v) {
  const auto i = static_cast<double>(static_cast<int64_t>(v));
  return i < v ? i + 1.0 : i;
}

// A negative column is refused on its own, since in any row but the first it would land in the
// tail of the row before. The upper check covers only the whole buffer, so pieces must be clamped
// to the width beforehand.
inline void add_cell(std::span<float> cells, int64_t row_base, int64_t column, double value) {
  const int64_t index = row_base + column;
  if (column < 0 || index < 0 || static_cast<uint64_t>(index) >= cells.size()) return;
  cells[static_cast<size_t>(index)] += static_cast<float>(value);
}

// One piece that lies within [0, width] on x.
void accumulate_piece(std::span<float> cells, uint32_t stride, uint32_t rows, double x0, double y0, double x1, double y1) {
  if (y0 == y1) return;
  // The segment is walked downwards and the sign remembers its real direction, so opposite edges
  // cancel in the running sum.
  double direction = 1.0;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    direction = -1.0;
  }
  const double dxdy = (x1 - x0) / (y1 - y0);
  // Rows above or below the buffer are simply dropped, because a row's coverage depends only on
  // what crosses that row.
  const double first = std::max(0.0, static_cast<double>(static_cast<int64_t>(y0)));
  const double last = std::min(static_cast<double>(rows), fast_ceil(y1));
  for (double yy = first; yy < last; yy += 1.0) {
    const int64_t row = static_cast<int64_t>(yy);
    const int64_t base = row * static_cast<int64_t>(stride);
    const double top = std::max(yy, y0), bottom = std::min(yy + 1.0, y1);
    const double dy = bottom - top;
    if (dy <= 0) continue;
    const double d = dy * direction;
    double xa = x0 + (top - y0) * dxdy;
    double xb = x0 + (bottom - y0) * dxdy;
    if (xa > xb) std::swap(xa, xb);
    const double fa = fast_floor(xa);
    // Within one column the edge's mean offset is the share of the pixel left of it. A full row
    // from x = 2.25 to 2.75 gives m = 0.5, so cells 2 and 3 get 0.5 each and the sum runs 0.5,
    // then 1.
    if (fast_ceil(xb) <= fa + 1.0) {
      const double m = std::clamp((xa + xb) * 0.5 - fa, 0.0, 1.0);
      const int64_t i = static_cast<int64_t>(fa);
      add_cell(cells, base, i, d - d * m);
      add_cell(cells, base, i + 1, d * m);
    } else {
      // Across several columns, s is the share of the height crossed per column, and a0 and am are
      // the corner triangles at the two ends. From x = 0.5 to 2.5 with d = 1, s is 0.5, both
      // triangles are 0.0625, and the cells get 0.0625, 0.4375, 0.4375 and 0.0625. They must add
      // up to d, or every pixel further right is wrong.
      const double s = 1.0 / (xb - xa);
      const double f0 = xa - fa;
      const double a0 = s * (1.0 - f0) * (1.0 - f0) * 0.5;
      const double cb = fast_ceil(xb);
      const double f1 = xb - cb + 1.0;
      const double am = s * f1 * f1 * 0.5;
      const int64_t i0 = static_cast<int64_t>(fa);
      const int64_t i1 = static_cast<int64_t>(cb);
      add_cell(cells, base, i0, d * a0);
      if (i1 == i0 + 2) {
        add_cell(cells, base, i0 + 1, d * (1.0 - a0 - am));
      } else {
        const double a1 = s * (1.5 - f0);
        add_cell(cells, base, i0 + 1, d * (a1 - a0));
        for (int64_t i = i0 + 2; i < i1 - 1; ++i) add_cell(cells, base, i, d * s);
        // The coverage reached by column i1 - 2, from which the next cell takes the remainder.
        const double a2 = a1 + static_cast<double>(i1 - i0 - 3) * s;
        add_cell(cells, base, i1 - 1, d * (1.0 - a2 - am));
      }
      add_cell(cells, base, i1, d * am);
    }
  }
}

}  // namespace

void accumulate_line(std::span<float> cells, uint32_t stride, uint32_t width, uint32_t rows, PointF origin, PointF p,
                     PointF q) {
  const double x0 = static_cast<double>(p.x) - origin.x, y0 = static_cast<double>(p.y) - origin.y;
  const double x1 = static_cast<double>(q.x) - origin.x, y1 = static_cast<double>(q.y) - origin.y;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1) || y0 == y1) return;
  // Callers clip long before this (the canvas's guard band); past it the
  // row arithmetic would leave the 64-bit range, so such a line adds nothing.
  constexpr double reach = 4503599627370496.0;  // 2^52
  if (std::fabs(x0) > reach || std::fabs(y0) > reach || std::fabs(x1) > reach || std::fabs(y1) > reach) return;
  const double w = width;
  // Split where the segment crosses x = 0 and x = width.
  std::array<double, 4> ts{0.0, 1.0, 1.0, 1.0};
  size_t n = 1;
  if (x0 != x1) {
    for (double edge : {0.0, w}) {
      const double t = (edge - x0) / (x1 - x0);
      if (t > 0.0 && t < 1.0) ts[n++] = t;
    }
  }
  ts[n++] = 1.0;
  // A segment running leftwards meets the width first: from x = 12 to -4 with width 8, the cuts
  // come as 0.75 and 0.25.
  if (n == 4 && ts[1] > ts[2]) std::swap(ts[1], ts[2]);
  for (size_t i = 0; i + 1 < n; ++i) {
    const double ta = ts[i], tb = ts[i + 1];
    if (tb <= ta) continue;
    double ax = x0 + (x1 - x0) * ta, ay = y0 + (y1 - y0) * ta;
    // The last piece takes the exact end point, so rounding can't open a height gap between this
    // line and the next.
    double bx = i + 2 == n ? x1 : x0 + (x1 - x0) * tb;
    double by = i + 2 == n ? y1 : y0 + (y1 - y0) * tb;
    // The midpoint picks the side, since rounding may put a cut end slightly across its edge.
    // Outside pieces keep their y, and with it their winding.
    const double mid = (ax + bx) * 0.5;
    if (mid <= 0.0) {
      ax = bx = 0.0;
    } else if (mid >= w) {
      ax = bx = w;
    } else {
      ax = std::clamp(ax, 0.0, w);
      bx = std::clamp(bx, 0.0, w);
    }
    accumulate_piece(cells, stride, rows, ax, ay, bx, by);
  }
}

uint32_t curve_steps(double deviation) {
  if (!(deviation > 0.02)) return 1;  // also NaN
  // Cutting a curve into n lines divides its deviation by n squared: 0.3 pixels gives sqrt(15),
  // rounded up to 4.
  const double n = std::ceil(std::sqrt(deviation / 0.02));
  // Compared before the cast, which would be undefined for an infinite value.
  return n >= 1024.0 ? 1024U : static_cast<uint32_t>(n);
}

std::optional<PixelBox> rasterize_path_fill(Canvas& canvas, const Path& path, CanvasColour colour) {
  const PathBounds& b = path.bounds;
  const double x0 = std::max(std::floor(static_cast<double>(b.left)), 0.0);
  const double y0 = std::max(std::floor(static_cast<double>(b.top)), 0.0);
  const double x1 = std::min(std::ceil(static_cast<double>(b.right)), static_cast<double>(canvas.width));
  const double y1 = std::min(std::ceil(static_cast<double>(b.bottom)), static_cast<double>(canvas.height));
  // Written as negations so that NaN bounds are refused too.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  const auto bx0 = static_cast<uint32_t>(x0), by0 = static_cast<uint32_t>(y0);
  const auto bx1 = static_cast<uint32_t>(x1), by1 = static_cast<uint32_t>(y1);
  // The two spare cells take what an edge lying on the right side of the box writes, at columns
  // box_w and box_w + 1.
  const uint32_t box_w = bx1 - bx0, rows = by1 - by0, stride = box_w + 2;
  const size_t cells_needed = static_cast<size_t>(rows) * stride;
  // Cells are zeroed as they are read, so a buffer already large enough is
  // clean; only a growth brings new zeroes.
  if (canvas.coverage_scratch.size() < cells_needed) canvas.coverage_scratch.resize(cells_needed, 0.0F);
  std::span<float> cells(canvas.coverage_scratch.data(), cells_needed);
  const PointF origin{static_cast<float>(x0), static_cast<float>(y0)};
  for_each_path_line(path, [&](PointF p, PointF q) { accumulate_line(cells, stride, box_w, rows, origin, p, q); });

  const double a = std::clamp(static_cast<double>(colour.alpha), 0.0, 1.0) * 255.0;
  const auto full = static_cast<uint32_t>(a + 0.5);  // the coverage of a covered pixel
  const uint8_t solid_bytes[4] = {colour.r, colour.g, colour.b, 255};
  uint32_t solid = 0;
  std::memcpy(&solid, solid_bytes, 4);
  for (uint32_t row = 0; row < rows; ++row) {
    float* line = cells.data() + static_cast<size_t>(row) * stride;
    uint8_t* px = canvas.pixels.data() + (static_cast<size_t>(by0 + row) * canvas.width + bx0) * 4;
    double sum = 0;
    for (uint32_t i = 0; i < box_w; ++i, px += 4) {
      sum += line[i];
      // The absolute value makes either winding direction fill.
      const double cover = std::fabs(sum);
      // Positive, so the conversion truncates as the rule asks.
      const uint32_t n = cover >= 1.0 ? full : static_cast<uint32_t>(cover * a + 0.5);
      if (n == 0) continue;
      if (n >= 255) {
        std::memcpy(px, &solid, 4);
        continue;
      }
      const uint32_t keep = 255 - n;
      // Both weights add up to 255, so the sum stays in div255's range: n = 64 with red 200 over
      // 100 gives 31900, which becomes 125.
      px[0] = static_cast<uint8_t>(div255(n * colour.r + keep * px[0]));
      px[1] = static_cast<uint8_t>(div255(n * colour.g + keep * px[1]));
      px[2] = static_cast<uint8_t>(div255(n * colour.b + keep * px[2]));
      px[3] = static_cast<uint8_t>(n + div255(px[3] * keep));
    }
    // Clears the spare cells too, because the next fill may lay its rows out with another stride.
    std::fill(line, line + stride, 0.0F);
  }
  return PixelBox{bx0, by0, bx1, by1};
}

}  // namespace vesk
