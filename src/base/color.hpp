// The colour type every panel draws with: four 8-bit channels (red, green,
// blue, alpha) premultiplied by alpha, as the GUI toolkit reads them, with
// the two shade rules the look and the panels derive from theme colours,
// and the one reader of colour texts (theme files and settings alike).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane {

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;

  // An opaque colour; every theme colour is one.
  static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return Color{red, green, blue, 255};
  }

  // Channels already premultiplied by alpha.
  static constexpr Color premultiplied(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                       std::uint8_t alpha) {
    return Color{red, green, blue, alpha};
  }

  // Straight (not premultiplied) channels with an opacity: each colour
  // channel becomes c × alpha / 255, rounded to nearest.
  static constexpr Color unmultiplied(std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                                      std::uint8_t alpha) {
    auto mul = [alpha](std::uint8_t c) {
      return static_cast<std::uint8_t>((static_cast<unsigned>(c) * alpha + 127) / 255);
    };
    return Color{mul(red), mul(green), mul(blue), alpha};
  }

  // Every channel, alpha included, times `factor` plus 0.5, limited to
  // 0..255 with the fraction dropped, in 32-bit floats (the look's
  // `scale_color`). With premultiplied channels this is the same colour at
  // that opacity: neon.scaled(0.3f) is neon at 30 %. NaN gives 0.
  constexpr Color scaled(float factor) const {
    auto mul = [factor](std::uint8_t c) {
      float v = static_cast<float>(c) * factor + 0.5f;
      if (!(v > 0.0f)) return std::uint8_t{0};
      if (v >= 255.0f) return std::uint8_t{255};
      return static_cast<std::uint8_t>(v);
    };
    return Color{mul(red), mul(green), mul(blue), mul(alpha)};
  }

  // Towards white: each of red, green and blue becomes
  // c + floor((255 − c) × amount), at most 255; alpha becomes 255
  // (a hovered hint button's label is lightened(0.35f)). Negative or NaN amounts
  // leave the channels as they are.
  constexpr Color lightened(float amount) const {
    auto up = [amount](std::uint8_t c) {
      float add = static_cast<float>(255 - c) * amount;
      if (!(add > 0.0f)) return c;
      float v = static_cast<float>(c) + add;
      if (v >= 255.0f) return std::uint8_t{255};
      return static_cast<std::uint8_t>(c + static_cast<std::uint8_t>(add));
    };
    return Color{up(red), up(green), up(blue), 255};
  }

  // The straight (not premultiplied) channels, for a renderer that blends
  // with straight alpha: c × 255 / alpha, rounded; transparent gives 0s.
  constexpr Color to_unmultiplied() const {
    if (alpha == 0) return Color{};
    auto div = [a = static_cast<unsigned>(alpha)](std::uint8_t c) {
      unsigned v = (static_cast<unsigned>(c) * 255 + a / 2) / a;
      return static_cast<std::uint8_t>(v > 255 ? 255 : v);
    };
    return Color{div(red), div(green), div(blue), alpha};
  }

  // The toolkit's packed form (ImGui's IM_COL32 layout: red in the low
  // byte, alpha in the high byte).
  constexpr std::uint32_t packed_abgr() const {
    return static_cast<std::uint32_t>(red) | (static_cast<std::uint32_t>(green) << 8) |
           (static_cast<std::uint32_t>(blue) << 16) | (static_cast<std::uint32_t>(alpha) << 24);
  }

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// "#RRGGBB" as an opaque colour: hex digits in either case, white space
// around it and any number of leading "#" allowed. Anything else gives the
// reason: "color '<digits>' must be #RRGGBB" for the wrong length,
// "invalid digit found in string" for a character that is not one.
[[nodiscard]] std::expected<Color, std::string> parse_hex_color(std::string_view text);

}  // namespace tolvane
