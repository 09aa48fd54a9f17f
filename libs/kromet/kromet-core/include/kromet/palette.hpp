// Palettes: keyed colours, the five builtin palettes, lookup by name, the
// shade twins that dim and lit follow, key suggestions for messages, the
// nearest colour and the legend that prompts carry.
#pragma once

#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kromet {

struct CanvasSizeU16 {
  std::uint16_t width = 0, height = 0;
};
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
struct Oklab {
  float l = 0, a = 0, b = 0;
};

// `#rrggbb`, `rrggbb` or the short `#rgb` (any number of leading `#`).
std::optional<Rgb> rgb_from_hex(std::string_view text);
// The published Oklab transform of an sRGB colour, in single precision.
Oklab oklab_from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Relative luminance (0.2126 R + 0.7152 G + 0.0722 B) / 255 of the bytes.
float luminance(const PaletteColor& c);

// A palette of the colours, its derived tables built.
Palette palette_new(std::string name, std::vector<PaletteColor> colors);
// Keeps the first 255 colours and rebuilds the key index and the twins.
void palette_rebuild(Palette& palette);

// One entry row: `KEY COLOR [NAME WORDS] [# comment]`.
std::optional<PaletteColor> parse_palette_entry(std::string_view line);

// The five builtin palettes, built once on first use.
const std::vector<Palette>& builtin_palettes();
// A copy of the builtin palette of that exact name, or an empty palette of
// that name.
Palette builtin_palette(std::string_view name);
inline Palette aurora() { return builtin_palette("aurora"); }
// A builtin by name or alias ("pico-8", "gb", "greys" ...), trimmed and
// ASCII case-insensitive.
std::optional<Palette> palette_by_name(std::string_view name);
// The builtin a `palette NAME` line asks for; an unknown name appends E005 at
// `pos` and gives aurora.
Palette resolve_palette(std::string_view name, SourcePos pos, std::vector<DocIssue>& issues);
bool is_builtin_palette_name(std::string_view name);

// Every key in palette order, no separator.
std::string palette_keys(const Palette& palette);
// `.` followed by every key: the characters a sprite row may use.
std::string row_alphabet(const Palette& palette);
// Up to three keys the writer of a missing key may have meant.
std::vector<char32_t> suggest_keys(const Palette& palette, char32_t key);
// The closest colour in Oklab; the first of equally close ones.
std::optional<std::uint8_t> nearest_entry(const Palette& palette, Rgb rgb);
// ".=transparent  k/K=black  d=denim ...".
std::string palette_legend(const Palette& palette);

std::string key_text(char32_t key);

}  // namespace kromet
