// Shape lines. A line is read whole before anything is painted, so a fault
// never leaves half a shape; painting goes through a masked painter whose
// mask looks at the grid as it was before the line.
#include "kromet/draw.hpp"

#include "kromet/grid.hpp"
#include "kromet/palette.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"
#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kromet {

namespace {

// Turns one line of shape text into painted cells on a PixelGrid and reports how many cells
// changed, or a DrawError. apply_shape_line joins up loose commas, splits the line into words,
// cuts a trailing mask off the arguments and then works through one branch per shape. The small
// parsers return an empty optional on bad input, and the branch that called them picks the
// message. Most shapes finish by sending cells to masked_paint, which drops those off the grid;
// shade and mirror write to the grid directly.
constexpr float kMaxNumber = 4096.0f;
// Coordinates up to 4096 parse, but segment pulls each end into -2048..2048 first, which caps a
// walk at 4097 cells. The end is moved, not clipped, so a line to a farther point changes its
// slope.
constexpr std::int32_t kSegmentClamp = 2048;
// Longer rectangle sides are cut to this length without an error.
constexpr std::int32_t kMaxRectSide = 1024;
constexpr std::size_t kMaxPoints = 64;

using Result = std::variant<std::uint64_t, DrawError>;

DrawError error(Msg id, std::initializer_list<std::string_view> m, std::initializer_list<std::string_view> h = {}) {
  DocIssue issue = make_issue(id, {}, m, h);
  return DrawError{std::move(issue.message), issue.hint.value_or(""), issue.kind};
}

// Prefers close matches and falls back to listing the palette's keys. The separator holds only the
// inner backticks, so suggestions k and K become "k` or `K" and the outer pair is not added here.
DrawError key_error(char32_t key, const Palette& palette) {
  const std::string k = key_text(key);
  const auto suggestions = suggest_keys(palette, key);
  if (!suggestions.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (i > 0) joined += "` or `";
      joined += key_text(suggestions[i]);
    }
    return error(Msg::ShapeKeySuggest, {k, palette.name}, {joined, palette_keys(palette)});
  }
  return error(Msg::ShapeKeyList, {k, palette.name}, {palette_keys(palette)});
}

// Makes a point one word before split_words runs: "10 , 15" becomes "10,15". Only plain spaces are
// dropped before a comma, while any Unicode white space is dropped after it.
std::string tidy_commas(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ',') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += ',';
      ++i;
      while (i < line.size()) {
        // White space may take several bytes in UTF-8, so the index moves by the decoded length.
        const auto d = base::decode_utf8(line, i);
        if (!base::is_white_space(d.code_point)) break;
        i += d.length;
      }
      continue;
    }
    out += line[i++];
  }
  return out;
}

// An unreadable word and one beyond the limit give the same empty result. The limit is inclusive:
// 4096 passes and 4096.5 does not.
std::optional<float> number(std::string_view word) {
  const auto v = parse_decimal(word);
  if (!v || std::fabs(*v) > kMaxNumber) return std::nullopt;
  return v;
}

struct PairF {
  float a, b;
};
// Splits at the first comma and needs both halves to parse. The values stay fractional, which lets
// a circle or ellipse sit between cells.
std::optional<PairF> pair(std::string_view word) {
  const std::size_t comma = word.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto a = number(word.substr(0, comma));
  const auto b = number(word.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  return PairF{*a, *b};
}

struct Point {
  std::int32_t x, y;
};
// Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The cast cannot overflow because
// number has already bounded the value.
std::int32_t round_away(float v) { return static_cast<std::int32_t>(std::round(v)); }
std::optional<Point> point(std::string_view word) {
  const auto p = pair(word);
  if (!p) return std::nullopt;
  return Point{round_away(p->a), round_away(p->b)};
}

// The last return serves ellipse, the one remaining shape that reaches this function.
std::string_view missing_example(std::string_view shape) {
  if (shape == "dot") return "dot 12,14 k";
  if (shape == "line") return "line 10,15 14,15 k";
  if (shape == "poly") return "poly 15,17 17,17 16,19 O";
  if (shape == "rect") return "rect 4,6 10x8 R";
  if (shape == "circle") return "circle 12,14 3 W";
  return "ellipse 16,18 10,9 N";
}

// Circle and ellipse never ask for a point example, so the last return serves stamp.
std::string_view point_example(std::string_view shape) {
  if (shape == "dot") return "dot 12,14 20,14 k";
  if (shape == "line") return "line 10,15 14,15 k";
  if (shape == "poly") return "poly 15,17 17,17 16,19 O";
  if (shape == "rect") return "rect 4,6 10x8 R";
  return "stamp 10,12 kWk/kkk";
}

// Walks from a to b with an integer error term and plots both ends; equal ends plot one cell. The
// ends are first ordered by y, then x, so a line covers the same cells in either direction. From
// 0,0 to 2,1 it plots 0,0 then 1,1 then 2,1; walking back from 2,1 without the swap would pass
// through 1,0 instead.
template <typename Plot>
void segment(Point a, Point b, Plot&& plot) {
  if (b.y < a.y || (b.y == a.y && b.x < a.x)) std::swap(a, b);
  auto clamp = [](std::int32_t v) { return std::clamp(v, -kSegmentClamp, kSegmentClamp); };
  std::int32_t x = clamp(a.x), y = clamp(a.y);
  const std::int32_t ex = clamp(b.x), ey = clamp(b.y);
  const std::int32_t dx = std::abs(ex - x), dy = std::abs(ey - y);
  const std::int32_t sx = x < ex ? 1 : -1, sy = y < ey ? 1 : -1;
  std::int32_t err = dx - dy;
  for (;;) {
    plot(x, y);
    if (x == ex && y == ey) break;
    // Both tests below must use the error from before either update. When both pass, x and y move
    // together and the step is diagonal.
    const std::int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Fills row by row between pairs of edge crossings, so areas a self-crossing outline encloses
// twice stay empty. It needs at least one point. The lowest row never gets a crossing, and the
// caller's outline segments cover it.
template <typename Plot>
void fill_polygon(const std::vector<Point>& pts, std::int32_t width, std::int32_t height, Plot&& plot) {
  std::int32_t min_y = pts[0].y, max_y = pts[0].y;
  for (const auto& p : pts) {
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  std::vector<float> crossings;
  for (std::int32_t y = std::max(min_y, 0); y <= std::min(max_y, height - 1); ++y) {
    crossings.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const Point a = pts[i], b = pts[(i + 1) % pts.size()];
      // The half-open test counts a corner shared by a rising and a falling edge once, keeping
      // crossings in pairs. Horizontal edges never match, so the division below cannot be by zero.
      if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y)) {
        const float t = static_cast<float>(y - a.y) / static_cast<float>(b.y - a.y);
        crossings.push_back(static_cast<float>(b.x - a.x) * t + static_cast<float>(a.x));
      }
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      // Only whole columns between the two crossings are filled. For 15,17 17,17 16,19 at row 18
      // the crossings are 15.5 and 16.5, which leaves column 16.
      const float lo = std::max(std::ceil(crossings[i]), 0.0f);
      const float hi = std::min(std::floor(crossings[i + 1]), static_cast<float>(width - 1));
      for (float x = lo; x <= hi; x += 1.0f) plot(static_cast<std::int32_t>(x), y);
    }
  }
}

}  // namespace

bool is_shape_word(std::string_view word) {
  const std::string w = ascii_lower(word);
  return w == "dot" || w == "rect" || w == "line" || w == "poly" || w == "stamp" || w == "shade" ||
         w == "circle" || w == "mirror" || w == "ellipse" || w == "outline";
}

// Returns the number of changed cells or the first fault found. The shape word is matched without
// regard to ASCII case, but palette keys are looked up as written.
Result apply_shape_line(PixelGrid& grid, std::string_view line, const Palette& palette) {
  const std::string tidy = tidy_commas(line);
  const auto words = split_words(tidy);
  if (words.empty() || !is_shape_word(words[0])) {
    const std::string w = words.empty() ? std::string() : ascii_lower(words[0]);
    return error(Msg::ShapeNotAShape, {clip40(w)}, {shape_list_text()});
  }
  const std::string shape = ascii_lower(words[0]);

  // The `on` part: the last `on` counts and must be followed by exactly one
  // word that ends the line.
  std::vector<std::string_view> args(words.begin() + 1, words.end());
  PaintMask mask;
  for (std::size_t j = args.size(); j-- > 0;) {
    if (ascii_lower(args[j]) != "on") continue;
    // With "12,14 k on ." the `on` has index 2 of 4 arguments, so 2 + 2 fits. A line that ends in
    // `on`, or has two words after it, is refused.
    if (j + 2 != args.size()) return error(Msg::ShapeOn, {});
    const std::string_view m = args[j + 1];
    if (m == ".") {
      mask.kind = PaintMask::Kind::Empty;
    } else if (m == "*") {
      mask.kind = PaintMask::Kind::Drawn;
    } else {
      mask.kind = PaintMask::Kind::Keys;
      // Each character of the mask word is a palette key, so "on kW" limits painting to cells that
      // held k or W.
      for (char32_t c : row_cells(m)) {
        const auto idx = palette.find(c);
        if (!idx) return key_error(c, palette);
        mask.keys.push_back(*idx);
      }
    }
    // Drops `on` and its word so that n counts only the shape's own arguments.
    args.resize(j);
    break;
  }
  const std::size_t n = args.size();

  if (shape == "shade") {
    if (n != 0) return error(Msg::ShapeShadeArgs, {});
    // Neighbours are read from this copy; reading the live grid would let cells shaded earlier in
    // the pass affect later ones.
    const PixelGrid before = grid;
    std::uint64_t set = 0;
    for (std::uint32_t y = 0; y < grid.height; ++y) {
      for (std::uint32_t x = 0; x < grid.width; ++x) {
        const std::uint8_t i = before.at(x, y);
        if (i == kTransparent || i >= palette.darker.size() || !palette.darker[i]) continue;
        const std::uint8_t s = *palette.darker[i];
        const std::uint8_t right = x + 1 < grid.width ? before.at(x + 1, y) : kTransparent;
        const std::uint8_t below = y + 1 < grid.height ? before.at(x, y + 1) : kTransparent;
        // A cell darkens when its right or lower neighbour is neither its own colour nor its
        // darker one, and off-grid neighbours count as transparent. A lone 3 by 3 block thus
        // changes 5 cells. Accepting the darker colour keeps an existing rim from growing inward.
        if ((right != i && right != s) || (below != i && below != s)) {
          grid.at(x, y) = s;
          ++set;
        }
      }
    }
    return set;
  }
  if (shape == "mirror") {
    if (n != 0) return error(Msg::ShapeMirrorArgs, {});
    std::uint64_t changed = 0;
    const std::uint32_t w = grid.width;
    for (std::uint32_t y = 0; y < grid.height; ++y) {
      // Copies the left half over the right. An odd width leaves the middle column alone: at width
      // 5, columns 0 and 1 go to 4 and 3.
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        std::uint8_t& dst = grid.at(w - 1 - x, y);
        if (dst != grid.at(x, y)) ++changed;
        dst = grid.at(x, y);
      }
    }
    return changed;
  }
  if (shape == "stamp") {
    if (n != 2) return error(Msg::ShapeStampArgs, {});
    const auto corner = point(args[0]);
    if (!corner) return error(Msg::ShapeNotAPoint, {clip40(args[0])}, {point_example("stamp")});
    struct Cell {
      std::int64_t x, y;
      std::uint8_t v;
    };
    // Keys are resolved into this list first, so an unknown key in a later row is reported before
    // any cell is painted.
    std::vector<Cell> cells;
    std::int64_t r = 0, c = 0;
    for (char32_t ch : row_cells(args[1])) {
      if (ch == '/') {
        ++r;
        c = 0;
        continue;
      }
      // An underscore erases its cell while a dot skips it and leaves what is there. Both still
      // advance the column.
      if (ch == '_') {
        cells.push_back({corner->x + c, corner->y + r, kTransparent});
      } else if (ch != '.') {
        const auto idx = palette.find(ch);
        if (!idx) return key_error(ch, palette);
        cells.push_back({corner->x + c, corner->y + r, *idx});
      }
      ++c;
    }
    MaskedPainter p = masked_painter_new(grid, mask);
    for (const auto& cell : cells) masked_paint(p, clamp_i32(cell.x), clamp_i32(cell.y), cell.v);
    return p.changed;
  }

  // The colour shapes and `outline` read a colour word.
  if (shape == "outline") {
    if (n != 1) return error(Msg::ShapeOutlineArgs, {});
    // Outline paints only transparent cells, so a transparent colour could change nothing.
    if (args[0] == ".") return error(Msg::ShapeOutlineDot, {});
  } else if (n == 0) {
    return error(Msg::ShapeMissing, {shape}, {missing_example(shape)});
  }
  // The checks above guarantee at least one argument here, so n - 1 cannot wrap around.
  const std::string_view color_word = args[n - 1];
  const auto color_cells = row_cells(color_word);
  if (color_cells.size() != 1) return error(Msg::ShapeNotAColor, {clip40(color_word)}, {palette_keys(palette)});
  std::uint8_t color = kTransparent;
  // A dot keeps the transparent value, which turns the shape into an eraser.
  if (color_cells[0] != '.') {
    const auto idx = palette.find(color_cells[0]);
    if (!idx) return key_error(color_cells[0], palette);
    color = *idx;
  }

  if (shape == "outline") {
    // Colour 0 is only a marker here: the loop looks for cells that were transparent and no longer
    // are, then paints them in the requested colour.
    const PixelGrid ring = outline_grid(grid, 0);
    std::vector<Point> pts;
    for (std::uint32_t y = 0; y < grid.height; ++y) {
      for (std::uint32_t x = 0; x < grid.width; ++x) {
        if (grid.at(x, y) == kTransparent && ring.at(x, y) != kTransparent) {
          pts.push_back({std::int32_t(x), std::int32_t(y)});
        }
      }
    }
    MaskedPainter p = masked_painter_new(grid, mask);
    for (const auto& pt : pts) masked_paint(p, pt.x, pt.y, color);
    return p.changed;
  }

  const std::int32_t gw = grid.width, gh = grid.height;
  if (shape == "rect") {
    if (n - 1 != 2) return error(Msg::ShapeMissing, {shape}, {missing_example(shape)});
    const auto corner = point(args[0]);
    if (!corner) return error(Msg::ShapeNotAPoint, {clip40(args[0])}, {point_example(shape)});
    const std::string_view size = args[1];
    const std::size_t cut = size.find_first_of(",xX");
    std::optional<float> sw, sh;
    if (cut != std::string_view::npos) {
      sw = number(size.substr(0, cut));
      sh = number(size.substr(cut + 1));
    }
    // The test applies after rounding, so a side of 0.5 counts as 1 and passes while 0.4 becomes 0
    // and is refused.
    if (!sw || !sh || round_away(*sw) < 1 || round_away(*sh) < 1) {
      return error(Msg::ShapeNotASize, {clip40(size)});
    }
    const std::int64_t w = std::min(round_away(*sw), kMaxRectSide), h = std::min(round_away(*sh), kMaxRectSide);
    MaskedPainter p = masked_painter_new(grid, mask);
    for (std::int64_t y = corner->y; y < corner->y + h; ++y) {
      if (y < 0 || y >= gh) continue;
      for (std::int64_t x = corner->x; x < corner->x + w; ++x) masked_paint(p, clamp_i32(x), clamp_i32(y), color);
    }
    return p.changed;
  }
  if (shape == "circle" || shape == "ellipse") {
    if (n - 1 != 2) return error(Msg::ShapeMissing, {shape}, {missing_example(shape)});
    const auto centre = pair(args[0]);
    std::optional<PairF> radii;
    if (shape == "circle") {
      if (const auto r = number(args[1])) radii = PairF{*r, *r};
    } else {
      radii = pair(args[1]);
    }
    if (!centre || !radii) return error(Msg::ShapeMissing, {shape}, {missing_example(shape)});
    const float cx = centre->a, cy = centre->b, rx = radii->a, ry = radii->b;
    if (rx < 0.0f || ry < 0.0f) return error(Msg::ShapeNegativeRadius, {});
    // The one-cell margin is enough because the enlarged radius below reaches less than half a
    // cell past the given one, or half a cell at the smallest size.
    const float x0 = std::max(std::floor(cx - rx) - 1.0f, 0.0f);
    const float x1 = std::min(std::ceil(cx + rx) + 1.0f, static_cast<float>(gw - 1));
    const float y0 = std::max(std::floor(cy - ry) - 1.0f, 0.0f);
    const float y1 = std::min(std::ceil(cy + ry) + 1.0f, static_cast<float>(gh - 1));
    // The extra 0.8 of the radius rounds off the tips. Radius 3 gives 11.4, so the cell at offset
    // 3,1 (sum 10) is drawn, where a plain 9 would drop it. The 0.25 floor avoids dividing by
    // zero, and radius 0 on a whole cell paints just that cell.
    const float qx = std::max(rx * rx + 0.8f * rx, 0.25f);
    const float qy = std::max(ry * ry + 0.8f * ry, 0.25f);
    MaskedPainter p = masked_painter_new(grid, mask);
    for (float y = y0; y <= y1; y += 1.0f) {
      const float ty = (y - cy) * (y - cy) / qy;
      for (float x = x0; x <= x1; x += 1.0f) {
        const float tx = (x - cx) * (x - cx) / qx;
        if (tx + ty <= 1.0f) masked_paint(p, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), color);
      }
    }
    return p.changed;
  }

  // dot, line and poly: a list of points before the colour.
  const std::size_t minimum = shape == "dot" ? 1 : shape == "line" ? 2 : 3;
  // The last argument is the colour. A line holding nothing else gives 0 here and fails the
  // minimum.
  const std::size_t count = n - 1;
  if (count < minimum) return error(Msg::ShapeFewPoints, {num(std::uint64_t(minimum))}, {point_example(shape)});
  if (count > kMaxPoints) return error(Msg::ShapeManyPoints, {num(std::uint64_t(count)), num(std::uint64_t(kMaxPoints))});
  std::vector<Point> pts;
  for (std::size_t i = 0; i < count; ++i) {
    const auto pt = point(args[i]);
    if (!pt) return error(Msg::ShapeNotAPoint, {clip40(args[i])}, {point_example(shape)});
    pts.push_back(*pt);
  }
  MaskedPainter p = masked_painter_new(grid, mask);
  auto plot = [&](std::int32_t x, std::int32_t y) { masked_paint(p, x, y, color); };
  if (shape == "dot") {
    for (const auto& pt : pts) plot(pt.x, pt.y);
  } else if (shape == "line") {
    // Neighbouring segments share a point, which is plotted twice but counted once, since
    // masked_paint counts only real changes of colour.
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) segment(pts[i], pts[i + 1], plot);
  } else {
    // The index wraps to close the outline from the last point to the first. The outline is needed
    // besides the fill, which skips the lowest row and edge cells that fall between whole columns.
    for (std::size_t i = 0; i < pts.size(); ++i) segment(pts[i], pts[(i + 1) % pts.size()], plot);
    fill_polygon(pts, gw, gh, plot);
  }
  return p.changed;
}

}  // namespace kromet
