// What changed on screen between two frames, worked out from the toolkit's
// draw lists: a frame that changes a few cells redraws and sends only their
// area. On a software renderer every pixel drawn and sent is time the user
// waits for a typed key to show.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::app {

// Framebuffer pixels, top-left origin, right and bottom edges excluded.
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The smallest rectangle holding both.
PixelRect unite(const PixelRect& a, const PixelRect& b);

class FrameDamage {
public:
  // Records `data` as the frame now on screen and answers where its pixels
  // may differ from the frame recorded before: std::nullopt when everything
  // must be drawn (nothing recorded yet, a new size, a texture changed, a
  // draw callback the lists cannot describe), an empty rectangle when
  // nothing changed.
  std::optional<PixelRect> update(const ImDrawData& data, int fb_width, int fb_height);
  // The next update answers "everything".
  void forget() { known_ = false; }

private:
  struct Triangle {
    std::uint64_t hash;
    float x0, y0, x1, y1;  // its box within its clip rectangle, framebuffer pixels
  };
  using List = std::vector<Triangle>;
  static bool read_list(const ImDrawList& list, const ImDrawData& data, List& out);

  std::vector<List> lists_;
  std::vector<List> spare_;
  int width_ = 0;
  int height_ = 0;
  std::uint64_t textures_ = 0;
  bool known_ = false;
};

// Narrows every command of `data` to `area` (framebuffer pixels), so that a
// renderer honouring clip rectangles touches nothing outside it.
void limit_drawing(ImDrawData& data, const PixelRect& area);

// Texture pixels that draw lists cannot show: whoever changes the pixels
// under a texture that may already be on screen (or makes a texture whose
// name a freed one may have had) counts it here, and the next frame is
// drawn whole.
void note_texture_change();
std::uint64_t texture_changes();

}  // namespace tolvane::app
