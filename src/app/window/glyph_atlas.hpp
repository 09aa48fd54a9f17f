// The terminal's own glyph atlas. The toolkit's font atlas keeps characters
// in 16 bits, so emoji and other characters above U+FFFF could not be drawn
// through it: terminal cells are rasterised here with FreeType (clusters with
// combining marks shaped with HarfBuzz), one cell-sized slot per glyph, added
// the first time a cell shows it, and drawn from one OpenGL texture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::app {

// Where one glyph's slot sits in the atlas, in texture coordinates, and how
// to draw it. A slot is exactly as large as the cell (or the two cells of a
// wide character), so the quad is the cell's own rectangle.
struct AtlasGlyph {
  float u0 = 0.0f, v0 = 0.0f, u1 = 0.0f, v1 = 0.0f;
  bool empty = true;   // nothing to draw (blank or a glyph without ink)
  bool color = false;  // carries its own colours (emoji): drawn untinted
};

class GlyphAtlas {
public:
  // Loads the built-in faces; the colour emoji face and the CJK face are
  // looked for on the computer the first time a character needs one. Sized
  // at 16 points until `set_size` says otherwise.
  GlyphAtlas();
  ~GlyphAtlas();
  GlyphAtlas(const GlyphAtlas&) = delete;
  GlyphAtlas& operator=(const GlyphAtlas&) = delete;

  // The text size in points and the pixels per point. A change drops every
  // glyph and starts again at the new size; the same size does nothing.
  void set_size(float points, float pixels_per_point);
  float points() const { return points_; }

  // One cell in points: the advance of "M" and the face's line height, each
  // rounded to whole pixels so that the grid stays on the pixel grid.
  float cell_width() const;
  float cell_height() const;

  // The glyph for a cell's text (its character and combining marks),
  // `columns` (1 or 2) cells wide. Rasterised on first use. Characters no
  // face has are drawn as the regular face's missing-glyph box.
  AtlasGlyph glyph(char32_t base, std::span<const char32_t> marks = {}, int columns = 1);

  // Whether a colour emoji face, or a face with Han, kana and hangul, is
  // on this computer (looks for it when no character has needed it yet).
  bool has_emoji_face();
  bool has_cjk_face();

  // The pixels: RGBA rows, straight alpha. Plain glyphs are white with
  // their coverage as alpha, so drawing tints them with the cell's colour.
  int width() const { return width_; }
  int height() const { return height_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }

  // Counts every time the atlas was emptied (size change, or full): UV
  // coordinates taken before a change are stale.
  std::uint64_t generation() const { return generation_; }

  // The rows changed since the last call, [first, end); empty when none.
  // The texture uploads just these.
  std::pair<int, int> take_dirty_rows();

private:
  struct Faces;
  struct Slot {
    int x = 0, y = 0, w = 0, h = 0;
  };

  void reset(int height);
  bool allocate(int w, Slot& slot);
  AtlasGlyph rasterize(char32_t base, std::span<const char32_t> marks, int columns);
  void mark_dirty(int y0, int y1);

  std::unique_ptr<Faces> faces_;
  float points_ = 0.0f;
  float pixels_per_point_ = 1.0f;
  int cell_w_px_ = 1;
  int cell_h_px_ = 1;
  int baseline_px_ = 0;

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
  int shelf_x_ = 0;
  int shelf_y_ = 0;
  int dirty_first_ = 0;
  int dirty_end_ = 0;
  std::uint64_t generation_ = 0;

  // Single characters, by code point and width; ASCII has its own table
  // because almost every cell is ASCII.
  AtlasGlyph ascii_[2][128] = {};
  bool ascii_known_[2][128] = {};
  std::unordered_map<std::uint64_t, AtlasGlyph> singles_;
  std::unordered_map<std::u32string, AtlasGlyph> clusters_;

  // The GL texture mirroring the pixels, kept by `glyph_texture`.
  friend void* glyph_texture(GlyphAtlas& atlas);
  std::uint32_t texture_ = 0;
  int texture_width_ = 0;
  int texture_height_ = 0;
  std::uint64_t texture_generation_ = 0;  // the atlas generation the texture's pixels belong to
};

// The window's terminal glyph atlas for a text size, like the toolkit's own
// font atlas held for the whole window. Tiles at different sizes each get
// their own (a few sizes are kept; the least recently used one is rebuilt
// at a new size), so they do not empty each other's glyphs every frame.
// UI thread only.
GlyphAtlas& terminal_glyph_atlas(float points, float pixels_per_point);

// Counts the times any atlas was emptied, process-wide: after one, a slot
// may hold another glyph under the same texture coordinates. UI thread.
std::uint64_t glyph_atlas_resets();

// The atlas as an OpenGL texture for the toolkit's draw list: uploads what
// changed since the last call and returns the texture's id. A texture that
// had to grow is replaced; the old one is kept until the next frame, since
// draw commands recorded earlier in this frame still name it. UI thread,
// with the window's GL context current.
void* glyph_texture(GlyphAtlas& atlas);

}  // namespace tolvane::app
