// Access to the embedded files; their bytes are placed in the binary by the
// generated embedded_assets.cpp.
#include "app/window/assets.hpp"

extern "C" {
// The arrays are declared without a size, so sizeof cannot measure them; the length comes only
// from the distance between a start symbol and its `_end` partner.
extern const std::uint8_t tolvane_asset_font_regular[], tolvane_asset_font_regular_end[];
extern const std::uint8_t tolvane_asset_font_medium[], tolvane_asset_font_medium_end[];
extern const std::uint8_t tolvane_asset_font_bold[], tolvane_asset_font_bold_end[];
extern const std::uint8_t tolvane_asset_font_italic[], tolvane_asset_font_italic_end[];
extern const std::uint8_t tolvane_asset_font_symbols[], tolvane_asset_font_symbols_end[];
extern const std::uint8_t tolvane_asset_font_arrows[], tolvane_asset_font_arrows_end[];
extern const std::uint8_t tolvane_asset_icon_png[], tolvane_asset_icon_png_end[];
}

namespace tolvane::app {

// Answers a view, not a copy. The arrays have static storage, so a caller may keep the pointer for
// the whole run, as FreeType needs for a face opened from memory.
std::span<const std::uint8_t> asset_bytes(Asset asset) {
  switch (asset) {
    case Asset::FontRegular: return {tolvane_asset_font_regular, tolvane_asset_font_regular_end};
    case Asset::FontMedium: return {tolvane_asset_font_medium, tolvane_asset_font_medium_end};
    case Asset::FontBold: return {tolvane_asset_font_bold, tolvane_asset_font_bold_end};
    case Asset::FontItalic: return {tolvane_asset_font_italic, tolvane_asset_font_italic_end};
    case Asset::FontSymbols: return {tolvane_asset_font_symbols, tolvane_asset_font_symbols_end};
    case Asset::FontArrows: return {tolvane_asset_font_arrows, tolvane_asset_font_arrows_end};
    case Asset::IconPng: return {tolvane_asset_icon_png, tolvane_asset_icon_png_end};
  }
  // Reached only by a value outside the enumerators, which gets an empty span. Without a
  // `default`, compilers can warn when a new Asset has no case.
  return {};
}

}  // namespace tolvane::app
