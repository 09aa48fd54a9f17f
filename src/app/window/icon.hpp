// The window icon: the built-in PNG decoded to 8-bit RGBA rows.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tolvane::app {

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// Decodes PNG bytes to RGBA; fails with the decoder's reason.
[[nodiscard]] std::expected<IconImage, std::string> decode_icon(std::span<const std::uint8_t> png);

}  // namespace tolvane::app
