// The rasteriser's path builder (see path.hpp).
#include "canvas/path.hpp"

#include <algorithm>
#include <cmath>

namespace vesk {

// Collects verbs and points in two lists that must stay in step, since only a verb's kind tells
// how many points belong to it. Segments pass through ensure_move first, so a path that is not
// empty begins with a move. When finish succeeds, it adds the bounds, hands the path over and
// leaves the builder empty for another.
void PathBuilder::move_to(PointF p) {
  if (!path_.verbs.empty() && path_.verbs.back() == PathVerb::Move) {
    path_.points.back() = p;
  } else {
    path_.verbs.push_back(PathVerb::Move);
    path_.points.push_back(p);
  }
  last_move_ = p;
  after_close_ = false;
}

void PathBuilder::ensure_move() {
  if (path_.verbs.empty()) {
    move_to(PointF{});
  } else if (after_close_) {
    // A close adds no point, so the next contour needs its own move, back to where the closed one
    // began.
    move_to(last_move_);
  }
}

void PathBuilder::line_to(PointF p) {
  ensure_move();
  path_.verbs.push_back(PathVerb::Line);
  path_.points.push_back(p);
}

void PathBuilder::quad_to(PointF c, PointF p) {
  ensure_move();
  path_.verbs.push_back(PathVerb::Quad);
  path_.points.push_back(c);
  path_.points.push_back(p);
}

void PathBuilder::cubic_to(PointF c1, PointF c2, PointF p) {
  ensure_move();
  path_.verbs.push_back(PathVerb::Cubic);
  path_.points.push_back(c1);
  path_.points.push_back(c2);
  path_.points.push_back(p);
}

void PathBuilder::close() {
  if (path_.verbs.empty() || path_.verbs.back() == PathVerb::Close) return;
  path_.verbs.push_back(PathVerb::Close);
  after_close_ = true;
}

std::optional<Path> PathBuilder::finish() {
  // A lone move draws nothing. With two verbs the first is a move, so points.front() exists below.
  if (path_.verbs.size() < 2) return std::nullopt;
  float left = path_.points.front().x, right = left;
  float top = path_.points.front().y, bottom = top;
  for (const PointF& p : path_.points) {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  // min/max skip NaN in one argument order only: test every point.
  for (const PointF& p : path_.points)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  path_.bounds = PathBounds{left, top, right, bottom};
  Path out = std::move(path_);
  // A moved-from path has no certain content, so it is replaced before the builder can be used
  // again.
  path_ = Path{};
  after_close_ = false;
  return out;
}

}  // namespace vesk
