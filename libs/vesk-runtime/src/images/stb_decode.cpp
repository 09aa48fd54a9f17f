// GIF and BMP through stb_image, compiled here with its functions private
// to this file and every allocation drawn from the thread's allowance, so
// it neither clashes with another copy in the program nor allocates past
// what the picture's size allows. A GIF gives its first frame.
#include "images/decode.hpp"

#include <cstring>
#include <memory>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MALLOC(bytes) ::vesk::images::allowance_malloc(bytes)
#define STBI_REALLOC(block, bytes) ::vesk::images::allowance_realloc(block, bytes)
#define STBI_FREE(block) ::vesk::images::allowance_free(block)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace vesk::images {
namespace {

std::string failure_text() {
  const char* reason = stbi_failure_reason();
  return reason ? std::string(reason) : std::string("damaged picture data");
}

int clamp_length(size_t size) { return size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(size); }

}  // namespace

std::expected<PictureSize, std::string> stb_picture_size(std::span<const uint8_t> bytes) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), clamp_length(bytes.size()), &width, &height, &channels))
    return std::unexpected(failure_text());
  if (width < 0 || height < 0) return std::unexpected(std::string("a negative size"));
  return PictureSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

std::expected<DecodedPixels, std::string> stb_decode(std::span<const uint8_t> bytes, Allowance& allowance) {
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), clamp_length(bytes.size()), &width, &height, &channels, 4);
  if (!pixels) return std::unexpected(failure_text());
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(pixels, stbi_image_free);
  const uint64_t out_bytes = uint64_t(static_cast<uint32_t>(width)) * static_cast<uint32_t>(height) * 4;
  if (!allowance.take(out_bytes)) return std::unexpected(std::string("the picture needs more memory than it may use"));
  DecodedPixels out{std::vector<uint8_t>(pixels, pixels + out_bytes), static_cast<uint32_t>(width),
                    static_cast<uint32_t>(height)};
  return out;
}

}  // namespace vesk::images
