// Reading a file for a viewer tab: pictures decoded to RGBA (PNG, JPEG,
// GIF, BMP, TIFF and WebP, told apart by their first bytes), markdown and
// plain text read as UTF-8. Nothing is logged here; callers decide what to
// show.
#pragma once

#include "viewer/viewer_state.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::viewer {

// A file's extension: the text of the last path component after its last
// dot, lowered in A to Z. None when the component has no dot, when its only
// dot is its first character, or when it is "..".
std::optional<std::string> file_extension(std::string_view path);

// png, jpg, jpeg, gif, bmp, tif, tiff and webp (lower case).
bool is_image_ext(std::string_view extension);

// md, markdown, mdx and mkd (lower case).
bool is_markdown_ext(std::string_view extension);

struct DecodedPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes the first picture in the bytes to 8-bit RGBA, picking the decoder
// by the bytes' signature. Fails with the decoder's reason.
std::expected<DecodedPicture, std::string> decode_picture(std::span<const std::uint8_t> bytes);

struct LoadedFile {
  std::string path;  // as given
  ViewerContent content;
};

// Reads `path` for a viewer: an image extension gives an Image (carrying
// "decode {path}: {reason}" when it does not decode); "md", "markdown",
// "mdx" and "mkd" give Markdown; anything else Text. Fails with
// "read {path}: {reason}" when the file cannot be read, or when a text
// file is not UTF-8.
std::expected<LoadedFile, std::string> load_viewer_file(const std::string& path);

// The tab title: the last normal component of the path when there is one
// and it is valid UTF-8, else "image", "markdown" or "text" by the content.
std::string viewer_title(const std::optional<std::string>& path, const ViewerContent& content);

}  // namespace tolvane::viewer
