// Rendered glyphs of one canvas: coverage masks keyed by size, glyph, face
// and quarter-pixel offset, so repeated text costs one blit per glyph. The
// cache empties itself whole when it would outgrow its bounds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace vesk {

struct GlyphKey {
  uint32_t size_bits = 0;  // the font size's f32 bits
  uint16_t glyph = 0;
  uint8_t face = 0;
  uint8_t quarter = 0;  // horizontal sub-pixel offset, 0 to 3
  friend bool operator==(const GlyphKey&, const GlyphKey&) = default;
};
static_assert(sizeof(GlyphKey) == 8);

struct GlyphKeyHash {
  size_t operator()(const GlyphKey& key) const noexcept {
    uint64_t bits = 0;
    std::memcpy(&bits, &key, sizeof bits);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return static_cast<size_t>(bits);
  }
};

// Coverage bytes, rows top to bottom; (left, top) is the mask's corner
// relative to the pen on the baseline, y downwards. Empty: 0 x 0.
struct GlyphMask {
  std::vector<uint8_t> coverage;
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
};

// A mask counts its bytes plus this for its share of the map.
inline constexpr uint64_t glyph_entry_overhead = 40;
inline constexpr size_t glyph_cache_max_entries = 4096;
inline constexpr uint64_t glyph_cache_max_bytes = 8388608;

struct GlyphCache {
  std::unordered_map<GlyphKey, GlyphMask, GlyphKeyHash> masks;
  uint64_t bytes = 0;
};

}  // namespace vesk
