// Window icon decoding with stb_image.
#include "app/window/icon.hpp"

#include <stb_image.h>

#include <climits>

namespace tolvane::app {

// Decodes an in-memory image through stb_image, copies the pixels into a vector the caller owns,
// and turns a failed decode into the error string.
std::expected<IconImage, std::string> decode_icon(std::span<const std::uint8_t> png) {
  // stb_image takes the length as an int, so a larger span would be cut by the cast below.
  if (png.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(std::string("image too large"));
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height,
                                          &channels, 4);
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string(reason ? reason : "unknown error"));
  }
  IconImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  stbi_image_free(pixels);
  return image;
}

}  // namespace tolvane::app
