// The rasteriser's path: contours of move, line, quadratic, cubic and close
// verbs over single-precision points, with their bounds. Canvas paths,
// stroke outlines and glyph outlines all become one before they are filled.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk {

struct PointF {
  float x = 0, y = 0;
  friend bool operator==(const PointF&, const PointF&) = default;
};

enum class PathVerb : uint8_t { Move, Line, Quad, Cubic, Close };

struct PathBounds {
  float left = 0, top = 0, right = 0, bottom = 0;
};

struct Path {
  std::vector<PathVerb> verbs;
  std::vector<PointF> points;  // 1 per move and line, 2 per quad, 3 per cubic
  PathBounds bounds;
};

// Builds a path by the usual rules: a move right after a move replaces it;
// a segment right after a close first moves back to the last move's point;
// a segment with no move before it starts at (0, 0).
class PathBuilder {
 public:
  void move_to(PointF p);
  void line_to(PointF p);
  void quad_to(PointF c, PointF p);
  void cubic_to(PointF c1, PointF c2, PointF p);
  void close();
  size_t verb_count() const { return path_.verbs.size(); }
  bool last_is_close() const { return !path_.verbs.empty() && path_.verbs.back() == PathVerb::Close; }
  // The path, or none when it has fewer than two verbs or bounds that are
  // not finite.
  std::optional<Path> finish();

 private:
  void ensure_move();
  Path path_;
  PointF last_move_{};
  bool after_close_ = false;
};

}  // namespace vesk
