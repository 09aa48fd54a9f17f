// The stroker (see stroke.hpp). Each piece is its own closed contour with
// positive signed area; pieces that overlap add up past full coverage and
// are clamped, which draws their union without computing it.
#include "canvas/stroke.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "canvas/raster.hpp"

namespace vesk {
namespace {

struct Vec {
  double x = 0, y = 0;
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
double cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }

class Outline {
 public:
  // A closed piece, turned around when it is wound the other way.
  void piece(std::initializer_list<Vec> points) {
    std::vector<Vec> p(points);
    double area = 0;
    for (size_t i = 0; i < p.size(); ++i) area += cross(p[i], p[(i + 1) % p.size()]);
    if (area == 0 || !std::isfinite(area)) return;
    if (area < 0) std::reverse(p.begin(), p.end());
    builder_.move_to(to_f(p[0]));
    for (size_t i = 1; i < p.size(); ++i) builder_.line_to(to_f(p[i]));
    builder_.close();
  }
  std::optional<Path> finish() { return builder_.finish(); }

 private:
  static PointF to_f(Vec v) { return PointF{static_cast<float>(v.x), static_cast<float>(v.y)}; }
  PathBuilder builder_;
};

struct Polyline {
  std::vector<Vec> points;
  bool closed = false;
};

void stroke_polyline(Outline& out, Polyline line, double half) {
  // Repeated points make no segment and no join.
  std::vector<Vec> pts;
  for (const Vec& p : line.points)
    if (pts.empty() || p.x != pts.back().x || p.y != pts.back().y) pts.push_back(p);
  if (line.closed && pts.size() > 1 && pts.front().x == pts.back().x && pts.front().y == pts.back().y) pts.pop_back();
  const size_t n = pts.size();
  if (n < 2) return;
  const bool closed = line.closed && n > 2;
  const size_t segments = closed ? n : n - 1;
  std::vector<Vec> dirs(segments), normals(segments);
  for (size_t i = 0; i < segments; ++i) {
    const Vec d = pts[(i + 1) % n] - pts[i];
    const double len = std::hypot(d.x, d.y);
    dirs[i] = d * (1.0 / len);
    normals[i] = Vec{-dirs[i].y, dirs[i].x};
    const Vec off = normals[i] * half;
    const Vec a = pts[i], b = pts[(i + 1) % n];
    out.piece({a + off, b + off, b - off, a - off});
  }
  // Joins at every point where two segments meet.
  const size_t first_join = closed ? 0 : 1;
  const size_t last_join = closed ? n : n - 1;
  for (size_t j = first_join; j < last_join; ++j) {
    const size_t in = (j + segments - 1) % segments, outgoing = j % segments;
    const Vec d0 = dirs[in], d1 = dirs[outgoing];
    const double turn = cross(d0, d1);
    const double along = dot(d0, d1);
    if (std::fabs(turn) < 1e-12 && along > 0) continue;  // straight on
    const double side = turn > 0 ? -1.0 : 1.0;            // the outer side of the turn
    const Vec p = pts[j];
    const Vec o0 = p + normals[in] * (half * side);
    const Vec o1 = p + normals[outgoing] * (half * side);
    // Miter length over width is 1 / cos(turn / 2); within the limit the
    // join reaches the tip, else it is bevelled.
    const double cos_half_sq = (1.0 + along) * 0.5;
    if (cos_half_sq * stroke_miter_limit * stroke_miter_limit >= 1.0) {
      const Vec tip = p + (normals[in] + normals[outgoing]) * (half * side / (1.0 + along));
      out.piece({p, o0, tip, o1});
    } else {
      out.piece({p, o0, o1});
    }
  }
}

}  // namespace

std::optional<Path> stroke_outline(const Path& path, double width) {
  if (!(width > 0) || !std::isfinite(width)) return std::nullopt;
  const double half = width * 0.5;
  Outline out;
  Polyline current;
  auto flush = [&] {
    if (!current.points.empty()) stroke_polyline(out, std::move(current), half);
    current = Polyline{};
  };
  walk_flattened(
      path,
      [&](PointF p) {
        flush();
        current.points.push_back(Vec{p.x, p.y});
      },
      [&](PointF p, PointF q) {
        if (current.points.empty()) current.points.push_back(Vec{p.x, p.y});
        current.points.push_back(Vec{q.x, q.y});
      },
      [&] {
        current.closed = true;
        const Vec start = current.points.empty() ? Vec{} : current.points.front();
        flush();
        current.points.push_back(start);
      });
  flush();
  return out.finish();
}

}  // namespace vesk
