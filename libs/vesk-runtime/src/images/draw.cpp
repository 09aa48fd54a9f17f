// Picture drawing: positions, coverage and sampling positions in double
// precision, texels, interpolation and blending in single precision on
// the scale 0 to 255. Texels are premultiplied as they are fetched, so a
// transparent neighbour never bleeds its colour into the filter.
#include "images/draw.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vesk {
namespace {

int64_t to_index(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::clamp(value, -9.0e18, 9.0e18));
}

// a / 255 for every alpha byte: the premultiplying factor of a texel,
// the same float the division gives.
const std::array<float, 256> alpha_factor = [] {
  std::array<float, 256> out{};
  for (int a = 0; a < 256; ++a) out[static_cast<size_t>(a)] = static_cast<float>(a) / 255.0F;
  return out;
}();

// fetch_texel for a column and row already inside their ranges.
inline std::array<float, 4> texel_at(const uint8_t* pixels, uint32_t width, int64_t column, int64_t row) {
  const uint8_t* p = pixels + (static_cast<uint64_t>(row) * width + static_cast<uint64_t>(column)) * 4;
  const float m = alpha_factor[p[3]];
  return {p[0] * m, p[1] * m, p[2] * m, static_cast<float>(p[3])};
}

uint32_t clamp_edge(double value, uint32_t limit) {
  return static_cast<uint32_t>(std::clamp(value, 0.0, static_cast<double>(limit)));
}

}  // namespace

std::array<float, 4> fetch_texel(const DecodedImage& image, int64_t column, int64_t row, int64_t cx0, int64_t cx1,
                                 int64_t cy0, int64_t cy1) {
  column = std::clamp(column, cx0, cx1);
  row = std::clamp(row, cy0, cy1);
  const uint8_t* p = image.pixels.data() + (static_cast<uint64_t>(row) * image.width + static_cast<uint64_t>(column)) * 4;
  const float a = p[3];
  const float m = a / 255.0F;
  return {p[0] * m, p[1] * m, p[2] * m, a};
}

std::optional<DrawnBox> draw_image_pixels(uint8_t* pixels, uint32_t width, uint32_t height, const DecodedImage& image,
                                          double sx, double sy, double sw, double sh, double dx, double dy, double dw,
                                          double dh) {
  for (double v : {sx, sy, sw, sh, dx, dy, dw, dh})
    if (!std::isfinite(v)) return std::nullopt;
  const uint32_t W = image.width, H = image.height;
  if (sw == 0 || sh == 0 || W == 0 || H == 0 || image.pixels.size() < uint64_t{W} * H * 4) return std::nullopt;

  // The source, normalised and clipped to the picture.
  const double ox = sw < 0 ? sx + sw : sx;
  const double oy = sh < 0 ? sy + sh : sy;
  const double aw = std::fabs(sw), ah = std::fabs(sh);
  const double lx = std::max(ox, 0.0), ly = std::max(oy, 0.0);
  const double rx = std::min(ox + aw, static_cast<double>(W)), ry = std::min(oy + ah, static_cast<double>(H));
  if (!(rx > lx && ry > ly)) return std::nullopt;

  // The destination, normalised, and the clipped source mapped into it.
  const double px = dw < 0 ? dx + dw : dx;
  const double py = dh < 0 ? dy + dh : dy;
  const double kx = std::fabs(dw) / aw, ky = std::fabs(dh) / ah;
  const double Dx = (lx - ox) * kx + px, Dy = (ly - oy) * ky + py;
  const double Tx = (rx - ox) * kx + px, Ty = (ry - oy) * ky + py;
  for (double v : {Dx, Dy, Tx, Ty})
    if (!std::isfinite(v)) return std::nullopt;
  if (!(Dx < Tx && Dy < Ty)) return std::nullopt;

  const uint32_t x0 = clamp_edge(std::floor(Dx), width), x1 = clamp_edge(std::ceil(Tx), width);
  const uint32_t y0 = clamp_edge(std::floor(Dy), height), y1 = clamp_edge(std::ceil(Ty), height);
  if (!(x0 < x1 && y0 < y1)) return std::nullopt;

  const double ux = (rx - lx) / (Tx - Dx), uy = (ry - ly) / (Ty - Dy);
  const int64_t cx0 = to_index(std::floor(lx)), cx1 = std::max(to_index(std::ceil(rx)) - 1, cx0);
  const int64_t cy0 = to_index(std::floor(ly)), cy1 = std::max(to_index(std::ceil(ry)) - 1, cy0);
  const double smallest = std::ldexp(1.0, -150);  // single precision rounds anything at or below to zero

  // Everything that depends on the column alone is worked out once per
  // draw: the same arithmetic in the same order, so the same pixels.
  struct Column {
    double coverage;
    int64_t left, right;  // the two texel columns, already clamped
    float fx;
  };
  std::vector<Column> columns(x1 - x0);
  for (uint32_t i = x0; i < x1; ++i) {
    const double u = std::clamp((i + 0.5 - Dx) * ux + lx - 0.5, static_cast<double>(cx0 - 1), static_cast<double>(cx1 + 1));
    const double c0 = std::floor(u);
    const int64_t column = to_index(c0);
    columns[i - x0] = Column{std::clamp(std::min(i + 1.0, Tx) - std::max(static_cast<double>(i), Dx), 0.0, 1.0),
                             std::clamp(column, cx0, cx1), std::clamp(column + 1, cx0, cx1), static_cast<float>(u - c0)};
  }

  for (uint32_t j = y0; j < y1; ++j) {
    const double cj = std::clamp(std::min(j + 1.0, Ty) - std::max(static_cast<double>(j), Dy), 0.0, 1.0);
    if (cj <= 0) continue;
    const double v = std::clamp((j + 0.5 - Dy) * uy + ly - 0.5, static_cast<double>(cy0 - 1), static_cast<double>(cy1 + 1));
    const double r0 = std::floor(v);
    const auto fy = static_cast<float>(v - r0);
    const int64_t row = to_index(r0);
    const int64_t top_row = std::clamp(row, cy0, cy1), bottom_row = std::clamp(row + 1, cy0, cy1);
    uint8_t* d = pixels + (static_cast<uint64_t>(j) * width + x0) * 4;
    for (const Column& col : columns) {
      const double c = col.coverage * cj;
      if (c <= smallest) {
        d += 4;
        continue;
      }
      const uint8_t* source = image.pixels.data();
      const auto t00 = texel_at(source, W, col.left, top_row);
      const auto t10 = texel_at(source, W, col.right, top_row);
      const auto t01 = texel_at(source, W, col.left, bottom_row);
      const auto t11 = texel_at(source, W, col.right, bottom_row);
      const auto coverage = static_cast<float>(c);
      float s[4];
      for (int ch = 0; ch < 4; ++ch) {
        const float top = t00[ch] + (t10[ch] - t00[ch]) * col.fx;
        const float bottom = t01[ch] + (t11[ch] - t01[ch]) * col.fx;
        s[ch] = (top + (bottom - top) * fy) * coverage;
      }
      const float k = 1.0F - s[3] / 255.0F;
      for (int ch = 0; ch < 4; ++ch) {
        const float blended = std::round(static_cast<float>(d[ch]) * k + s[ch]);  // halves away from zero
        d[ch] = static_cast<uint8_t>(std::clamp(blended, 0.0F, 255.0F));
      }
      d += 4;
    }
  }
  return DrawnBox{x0, y0, x1, y1};
}

}  // namespace vesk
