// Fitting pictures to tiles and to the GPU's texture limit.
#include "viewer/picture_fit.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::viewer {

// Works out how large a picture may be drawn and shrinks pixel data that exceeds a texture limit.
// The two functions are independent: the first only returns a factor, the second builds new RGBA
// pixels by averaging blocks of the source. Neither keeps state between calls.
float fit_factor(float room_width, float room_height, std::uint32_t width, std::uint32_t height) {
  float across = std::min(room_width / static_cast<float>(std::max<std::uint32_t>(width, 1)), 1.0f);
  float down = std::min(room_height / static_cast<float>(std::max<std::uint32_t>(height, 1)), 1.0f);
  float factor = std::min(across, down);
  if (!(factor >= 0.05f)) factor = 0.05f;  // NaN too
  return factor;
}

// The span must hold width × height × 4 bytes, rows packed from the top without padding.
ScaledPicture fit_within_texture_limit(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t limit) {
  limit = std::max<std::uint32_t>(limit, 1);
  if (width <= limit && height <= limit) return {std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height};
  const double scale = static_cast<double>(limit) / static_cast<double>(std::max(width, height));
  // A 4000×1 strip with limit 16 has scale 0.004, so its height floors to 0 and is raised to 1.
  const auto out_w = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::floor(width * scale)), 1, limit);
  const auto out_h = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::floor(height * scale)), 1, limit);
  ScaledPicture out{std::vector<std::uint8_t>(static_cast<std::size_t>(out_w) * out_h * 4), out_w, out_h};
  for (std::uint32_t y = 0; y < out_h; ++y) {
    // Ranges meet without gaps or overlap: 10 rows into 3 give 0–3, 3–6 and 6–10, ends excluded.
    const std::uint64_t y0 = static_cast<std::uint64_t>(y) * height / out_h;
    const std::uint64_t y1 = std::max<std::uint64_t>(static_cast<std::uint64_t>(y + 1) * height / out_h, y0 + 1);
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::uint64_t x0 = static_cast<std::uint64_t>(x) * width / out_w;
      const std::uint64_t x1 = std::max<std::uint64_t>(static_cast<std::uint64_t>(x + 1) * width / out_w, x0 + 1);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy)
        for (std::uint64_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += rgba[(sy * width + sx) * 4 + c];
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      // Adding n / 2 rounds to nearest: a sum of 3 over 2 pixels gives 2, not 1.
      for (int c = 0; c < 4; ++c)
        out.rgba[(static_cast<std::size_t>(y) * out_w + x) * 4 + c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace tolvane::viewer
