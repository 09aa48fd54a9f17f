// The colour shades panels derive from theme colours: scaling (the same
// colour at a lower opacity), lightening towards white, and the conversions
// between premultiplied and straight alpha at the renderer's boundary,
// and the one reader of colour texts (the settings' accent colour and the
// theme files; theme_file_test holds its messages).
#include "base/color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

TEST(Color, Scaled) {
  struct Case {
    Color in;
    float factor;
    Color out;
  };
  const Case cases[] = {
      {Color::premultiplied(5, 5, 5, 5), 0.3f, Color::premultiplied(2, 2, 2, 2)},  // halves round up
      {Color::rgb(255, 255, 255), 0.3f, Color::premultiplied(77, 77, 77, 77)},
      {Color::rgb(77, 220, 220), 0.3f, Color::premultiplied(23, 66, 66, 77)},
      {Color::rgb(10, 20, 30), 1.0f, Color::rgb(10, 20, 30)},
      {Color::rgb(200, 100, 0), 2.0f, Color::premultiplied(255, 200, 0, 255)},  // limited to 255
      {Color::rgb(200, 100, 0), -1.0f, Color{}},
      {Color::rgb(200, 100, 0), NAN, Color{}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.scaled(c.factor), c.out) << c.factor;
  static_assert(Color::rgb(255, 255, 255).scaled(0.3f) == Color::premultiplied(77, 77, 77, 77));
}

TEST(Color, Lightened) {
  // c + floor((255 - c) * 0.35), alpha made opaque.
  EXPECT_EQ(Color::rgb(77, 220, 220).lightened(0.35f), Color::rgb(139, 232, 232));
  EXPECT_EQ(Color::rgb(0, 255, 128).lightened(0.35f), Color::rgb(89, 255, 172));
  EXPECT_EQ(Color::premultiplied(10, 10, 10, 10).lightened(0.0f), Color::rgb(10, 10, 10));
  EXPECT_EQ(Color::rgb(0, 0, 0).lightened(1.0f), Color::rgb(255, 255, 255));
  EXPECT_EQ(Color::rgb(0, 0, 0).lightened(5.0f), Color::rgb(255, 255, 255));
}

TEST(Color, StraightAlphaConversions) {
  EXPECT_EQ(Color::unmultiplied(200, 100, 0, 255), Color::rgb(200, 100, 0));
  EXPECT_EQ(Color::unmultiplied(200, 100, 50, 90), Color::premultiplied(71, 35, 18, 90));
  EXPECT_EQ(Color::unmultiplied(200, 100, 50, 0), Color{});
  EXPECT_EQ(Color::premultiplied(71, 35, 18, 90).to_unmultiplied(), Color::premultiplied(201, 99, 51, 90));
  EXPECT_EQ(Color{}.to_unmultiplied(), Color{});
  EXPECT_EQ(Color::rgb(1, 2, 3).packed_abgr(), 0xFF030201u);
}

TEST(Color, ParseHexColor) {
  const std::vector<std::pair<std::string, std::optional<Color>>> cases = {
      {"#4ddcdc", Color::rgb(0x4d, 0xdc, 0xdc)},
      {"4DDCDC", Color::rgb(0x4d, 0xdc, 0xdc)},
      {"  ##4ddcdc\t", Color::rgb(0x4d, 0xdc, 0xdc)},
      {"\u00a0#000000\u3000", Color::rgb(0, 0, 0)},
      {"#FfFfFf", Color::rgb(255, 255, 255)},
      {"#4ddcd", std::nullopt},
      {"#4ddcdcff", std::nullopt},
      {"#gggggg", std::nullopt},
      {"#4d dcdc", std::nullopt},
      {"#4ddc\u00e9", std::nullopt},  // six bytes, not six hex digits
      {"", std::nullopt},
      {"#", std::nullopt},
      {std::string("#4ddcd\xff", 7), std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse_hex_color(input);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, expected) << input;
  }
}

}  // namespace
}  // namespace tolvane
