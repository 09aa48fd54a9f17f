// Rasterising grids and strips, and PNG encoding through stb_image_write
// into memory. stb's process-wide settings (compression level, forced
// filter) are left as they are: other code in the process may use them.
#include "kromet/render.hpp"

#include "kromet/grid.hpp"
#include "kromet/palette.hpp"

#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kromet {
namespace {

// Taking the colour as a reference to an array of exactly four bytes lets the compiler reject a
// shorter or longer constant; `at` must have four writable bytes.
void put(std::uint8_t* at, const std::uint8_t (&rgba)[4]) { std::memcpy(at, rgba, 4); }

// Here x and y are output pixels, not grid cells, so checker squares stay 2x2 output pixels at any
// scale. Pixel (2, 0) gives 1 + 0 = 1 and takes the odd colour, while (2, 2) gives 1 + 1 = 2 and
// takes the even one.
void background_pixel(const Background& bg, std::uint32_t x, std::uint32_t y, std::uint8_t* at) {
  switch (bg.kind) {
    case Background::Kind::Transparent: std::memset(at, 0, 4); break;
    case Background::Kind::Solid:
      at[0] = bg.r;
      at[1] = bg.g;
      at[2] = bg.b;
      at[3] = 255;
      break;
    case Background::Kind::Checker: put(at, ((x / 2) + (y / 2)) % 2 == 0 ? kCheckerEven : kCheckerOdd); break;
  }
}

// A scale of 0 counts as 1, which also keeps the y / s and x / s divisions of the raster loop from
// dividing by zero.
std::uint32_t effective_scale(const RenderOptions& options) { return options.scale == 0 ? 1 : options.scale; }

RgbaPicture blank_picture() { return RgbaPicture{1, 1, {0, 0, 0, 0}}; }

}  // namespace

RgbaPicture render_grid_rgba(const PixelGrid& grid, const Palette& palette, RenderOptions options) {
  const std::uint32_t s = effective_scale(options);
  const std::uint32_t m = options.margin;
  // The margin is counted in cells and added on both sides before scaling: 16 cells with margin 1
  // at scale 32 give (16 + 2) * 32 = 576 pixels. frame_strip_layout repeats this formula, so the
  // two must change together.
  const std::uint32_t w = (std::uint32_t(grid.width) + 2 * m) * s;
  const std::uint32_t h = (std::uint32_t(grid.height) + 2 * m) * s;
  if (w == 0 || h == 0) return blank_picture();

  RgbaPicture out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0)};
  const GridColorSource source(grid, palette);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Signed, because margin rows lie before cell 0: with scale 2 and margin 1, output rows 0 and
    // 1 give cy = -1 and rows 2 and 3 give cy = 0.
    const std::int64_t cy = std::int64_t(y / s) - m;
    std::uint8_t* row = out.pixels.data() + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::int64_t cx = std::int64_t(x / s) - m;
      std::uint8_t* at = row + std::size_t(x) * 4;
      std::optional<Rgb> color;
      // Margin pixels never reach color_at; their colour stays empty and they take the background,
      // just like cells for which the source returns no colour.
      if (cx >= 0 && cy >= 0 && cx < grid.width && cy < grid.height)
        color = source.color_at(std::int32_t(cx), std::int32_t(cy));
      if (color) {
        at[0] = color->r;
        at[1] = color->g;
        at[2] = color->b;
        at[3] = 255;
      } else {
        background_pixel(options.background, x, y, at);
      }
    }
  }
  return out;
}

// Zero sides and a pixel buffer that doesn't match the sides are refused along with oversized
// pictures, all as TooLarge; the buffer check keeps stb from reading past the end of the pixels.
// The byte count must stay below 1073741823, so 16384x16384, at 1073741824 bytes, is just refused.
base::Result<std::vector<std::uint8_t>, RenderFailure> encode_png(const RgbaPicture& picture) {
  // stb takes int sizes and an int stride, and its own buffers are sized
  // in int: keep the whole picture's byte count inside that.
  if (picture.width == 0 || picture.height == 0 ||
      std::uint64_t(picture.width) * picture.height * 4 >= std::uint64_t(INT_MAX) / 2 ||
      picture.pixels.size() != std::size_t(picture.width) * picture.height * 4)
    return base::fail(RenderFailure::TooLarge, "picture of " + std::to_string(picture.width) + "x" +
                                                   std::to_string(picture.height) + " pixels cannot be written as png");
  std::vector<std::uint8_t> bytes;
  // The lambda captures nothing so that it converts to the plain function pointer stb wants; the
  // target vector travels through the context pointer instead. Appending keeps the result right
  // however many pieces the data comes in.
  auto sink = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
  };
  // The last argument is the stride in bytes, and rows are packed without padding. The narrowing
  // casts rely on the size check above.
  const int ok = stbi_write_png_to_func(sink, &bytes, int(picture.width), int(picture.height), 4,
                                        picture.pixels.data(), int(picture.width * 4));
  if (ok == 0 || bytes.empty()) return base::fail(RenderFailure::PngWriter, "the png writer refused the picture");
  return bytes;
}

// The size check lives in encode_png, so it runs only after the whole raster has been built; its
// failure is passed on unchanged.
base::Result<std::vector<std::uint8_t>, RenderFailure> render_grid_png(const PixelGrid& grid, const Palette& palette,
                                                                       RenderOptions options) {
  return encode_png(render_grid_rgba(grid, palette, options));
}

// Works out the strip's size without drawing a frame. Slots follow playback order, so a frame that
// plays twice takes two slots.
FrameStripLayout frame_strip_layout(const BakedAnim& anim, RenderOptions options) {
  FrameStripLayout layout;
  layout.slots = anim_frame_order(anim).size();
  // Returning here leaves the layout at its defaults and keeps slots - 1 below from wrapping
  // around.
  if (layout.slots == 0) return layout;
  const std::uint32_t s = effective_scale(options);
  // Every baked frame has the canvas size; an empty one rasterises to 1x1.
  const std::uint32_t w = (std::uint32_t(anim.width) + 2 * options.margin) * s;
  const std::uint32_t h = (std::uint32_t(anim.height) + 2 * options.margin) * s;
  // One zero side turns both into 1, as in blank_picture: a 0x16 canvas without margin gives 1x1,
  // not 1x16.
  layout.frame_width = (w == 0 || h == 0) ? 1 : w;
  layout.frame_height = (w == 0 || h == 0) ? 1 : h;
  layout.gap = 2 * s;
  // Gaps lie only between slots: four slots of 18 with a gap of 2 give 4 * 18 + 3 * 2 = 78.
  layout.width = layout.slots * layout.frame_width + (layout.slots - 1) * std::uint64_t(layout.gap);
  if (layout.width == 0) layout.width = 1;
  layout.height = layout.frame_height == 0 ? 1 : layout.frame_height;
  return layout;
}

// The layout is always that of the full strip and only the picture's width is cut, so the result
// equals the left part of the full strip.
RgbaPicture render_frame_strip_columns(const BakedAnim& anim, const PixelDocument& doc, RenderOptions options,
                                       std::uint64_t columns) {
  const auto order = anim_frame_order(anim);
  if (order.empty()) return blank_picture();
  const FrameStripLayout layout = frame_strip_layout(anim, options);
  // Asking for 0 columns still gives one, and asking for more than the strip has gives the full
  // width.
  const std::uint32_t width = std::uint32_t(std::max<std::uint64_t>(1, std::min(columns, layout.width)));
  RgbaPicture strip{width, layout.height, std::vector<std::uint8_t>(std::size_t(width) * layout.height * 4)};
  // The backdrop has to be laid down first: the gaps are never written later, and transparent
  // frame pixels are skipped.
  for (std::size_t i = 0; i < strip.pixels.size(); i += 4) put(&strip.pixels[i], kStripBackdrop);

  const std::uint64_t pitch = std::uint64_t(layout.frame_width) + layout.gap;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint64_t left = i * pitch;
    // Slots run left to right, so the first one starting beyond the cut ends the work and later
    // frames aren't rendered. It also keeps width - left below from wrapping. With width 41 and
    // pitch 20, slots start at 0, 20 and 40, and the one at 60 stops the loop.
    if (left >= width) break;
    const RgbaPicture frame = render_grid_rgba(anim.frames[order[i]].grid, doc.palette, options);
    const std::uint32_t copy_w = std::uint32_t(std::min<std::uint64_t>(frame.width, width - left));
    const std::uint32_t copy_h = std::min(frame.height, strip.height);
    for (std::uint32_t y = 0; y < copy_h; ++y) {
      const std::uint8_t* src = frame.pixels.data() + std::size_t(y) * frame.width * 4;
      std::uint8_t* dst = strip.pixels.data() + (std::size_t(y) * width + left) * 4;
      // Pixels are either copied whole or skipped when their alpha is 0; nothing is blended.
      for (std::uint32_t x = 0; x < copy_w; ++x)
        if (src[x * 4 + 3] != 0) std::memcpy(dst + x * 4, src + x * 4, 4);
    }
  }
  return strip;
}

// The huge column count is cut down to the layout's width, which gives the whole strip.
RgbaPicture render_frame_strip(const BakedAnim& anim, const PixelDocument& doc, RenderOptions options) {
  return render_frame_strip_columns(anim, doc, options, UINT64_MAX);
}

// Aims at about 512 pixels for the larger side, within 4 to 32 per cell: 100 gives 5, while 256
// gives 2 and is raised to 4. Taking at least 1 as the side avoids dividing by zero for an empty
// grid.
std::uint32_t preview_scale(std::uint16_t width, std::uint16_t height) {
  const std::uint32_t side = std::max<std::uint32_t>(1, std::max(width, height));
  return std::clamp<std::uint32_t>(512 / side, 4, 32);
}

// An empty result means either that there was nothing to draw or that encoding failed; the reason
// is dropped.
std::optional<std::vector<std::uint8_t>> sprite_preview_png(const PixelDocument& doc) {
  std::optional<PixelGrid> grid;
  if (!doc.anims.empty()) {
    // The anim is settled before baking, by exact name. If it then fails to bake or has no frames,
    // the first sprite is tried, not another anim.
    auto idle = std::find_if(doc.anims.begin(), doc.anims.end(), [](const Anim& a) { return a.name == "idle"; });
    const Anim& anim = idle != doc.anims.end() ? *idle : doc.anims.front();
    auto baked = bake_frames(doc, anim);
    if (auto* b = std::get_if<BakedAnim>(&baked); b != nullptr && !b->frames.empty())
      grid = std::move(b->frames.front().grid);
  }
  if (!grid && !doc.sprites.empty()) grid = doc.sprites.front().grid;
  if (!grid) return std::nullopt;
  const RenderOptions options{Background::checker(), preview_scale(grid->width, grid->height), 1};
  auto png = render_grid_png(*grid, doc.palette, options);
  if (!png) return std::nullopt;
  return std::move(*png);
}

}  // namespace kromet
