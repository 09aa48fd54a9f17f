// The fonts vesk text is drawn with: built once per process from the font
// files carried inside the program, then shared read-only by every canvas
// and thread. Answers which face and glyph a code point uses, advances,
// glyph boxes, pair kerning and glyph outlines, all in font units.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "canvas/path.hpp"

namespace vesk {

struct GlyphRef {
  uint8_t face = 0;  // equal to the number of faces: no font has it
  uint16_t glyph = 0;
};

// A glyph's bounding box in font units, y up.
struct GlyphBox {
  int16_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// A glyph's outline in font units, y up: moves, lines, quadratic and cubic
// curves, each contour closed.
struct GlyphOutline {
  std::vector<PathVerb> verbs;
  std::vector<PointF> points;
};

class FontSet {
 public:
  struct Face;
  FontSet();
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  size_t face_count() const { return faces_.size(); }
  float units_per_em(uint8_t face) const;
  GlyphRef lookup(char32_t code_point) const;
  // The horizontal advance of a glyph, font units.
  float advance(uint8_t face, uint16_t glyph) const;
  // None for a glyph without an outline (a space).
  std::optional<GlyphBox> box(uint8_t face, uint16_t glyph) const;
  // The kerning between two neighbouring characters of one face, font
  // units: the ASCII table for printable ASCII on the first face, else the
  // face's glyph-positioning kerning of the pair.
  float kerning(uint8_t face, char32_t first, uint16_t first_glyph, char32_t second) const;
  // The face's own pair kerning (what the ASCII table is built from).
  float pair_kerning(uint8_t face, char32_t first, uint16_t first_glyph, char32_t second) const;
  // None when the glyph has no outline or the font can't give it.
  std::optional<GlyphOutline> outline(uint8_t face, uint16_t glyph) const;

 private:
  std::vector<std::unique_ptr<Face>> faces_;
  std::array<GlyphRef, 256> direct_{};
  std::vector<float> ascii_kerning_;  // 95 x 95, [a - 32][b - 32]
};

// The process's font set, built on first use by whichever thread asks.
const FontSet& font_set();

// The embedded font files in fallback order, for tests that compare with
// another reader of the same bytes.
struct EmbeddedFont {
  const uint8_t* data;
  size_t size;
};
std::vector<EmbeddedFont> embedded_fonts();

}  // namespace vesk
