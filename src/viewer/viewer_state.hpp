// The payload of a viewer tab: one file (or an in-memory document) shown in
// a tile as a picture, markdown or plain text, with the fit switch and the
// picture's texture once the window has uploaded it. Tabs hold it through a
// pointer, so only the code that makes or reads a viewer includes this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvane {

// A decoded picture, or why there is none.
struct ViewerImage {
  std::optional<std::vector<std::uint8_t>> pixels;  // RGBA, not premultiplied, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> error;  // why the file could not be read or decoded
};

struct ViewerMarkdown {
  std::string text;
};

struct ViewerText {
  std::string text;
};

using ViewerContent = std::variant<ViewerImage, ViewerMarkdown, ViewerText>;

// A picture on the GPU. The window makes it with a deleter that frees the
// texture, so the tab that holds it frees it when it goes.
struct ViewerTexture {
  std::uint64_t id = 0;         // the toolkit's texture id
  std::uint32_t width = 0;      // as uploaded (a picture over the GPU's limit is scaled down)
  std::uint32_t height = 0;
};

struct ViewerState {
  std::shared_ptr<const ViewerTexture> texture;  // none until the first frame that draws it
  std::optional<std::string> path;               // none for an in-memory document
  ViewerContent content;
  bool fit = true;  // pictures scaled down to the tile, else one pixel per point
};

}  // namespace tolvane
