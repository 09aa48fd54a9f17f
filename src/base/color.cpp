// Reading "#RRGGBB" colour texts.
#include "base/color.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <fmt/format.h>

#include <array>

namespace tolvane {
namespace {

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::expected<Color, std::string> parse_hex_color(std::string_view text) {
  // Colour texts come from TOML strings and are valid UTF-8; other bytes
  // are left untrimmed (the trimming helper decodes UTF-8 and must not be
  // handed anything else).
  std::string_view rest = ::base::is_valid_utf8(text) ? ::base::trim_white_space(text) : text;
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (rest.size() != 6) return std::unexpected(fmt::format("color '{}' must be #RRGGBB", rest));
  std::array<std::uint8_t, 3> channels{};
  for (std::size_t k = 0; k < 3; ++k) {
    auto hi = static_cast<unsigned char>(rest[2 * k]);
    auto lo = static_cast<unsigned char>(rest[2 * k + 1]);
    if (!is_hex(hi) || !is_hex(lo)) return std::unexpected(std::string("invalid digit found in string"));
    channels[k] = static_cast<std::uint8_t>(hex_value(hi) * 16 + hex_value(lo));
  }
  return Color::rgb(channels[0], channels[1], channels[2]);
}

}  // namespace tolvane
