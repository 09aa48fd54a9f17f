// One grid cell and its colours and attributes: what a view reads to draw.
#pragma once

#include <cstdint>

namespace vt {

// The sixteen ANSI names plus the theme colours a view resolves itself.
// Named colours stay distinct from indexed ones: SGR 31 is Red, SGR 38;5;1
// is Indexed 1, so a theme may draw them differently.
enum class NamedColor : std::uint8_t {
  Black, Red, Green, Yellow, Blue, Magenta, Cyan, White,
  BrightBlack, BrightRed, BrightGreen, BrightYellow,
  BrightBlue, BrightMagenta, BrightCyan, BrightWhite,
  Foreground,        // default foreground
  Background,        // default background
  Cursor,
  DimBlack, DimRed, DimGreen, DimYellow, DimBlue, DimMagenta, DimCyan, DimWhite,
  BrightForeground,
  DimForeground,
};

struct Color {
  enum class Kind : std::uint8_t { Named, Indexed, Rgb };

  Kind kind = Kind::Named;
  std::uint8_t r = static_cast<std::uint8_t>(NamedColor::Foreground);  // name or index for Named/Indexed
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  static constexpr Color named(NamedColor n) { return {Kind::Named, static_cast<std::uint8_t>(n), 0, 0}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return {Kind::Rgb, red, green, blue};
  }
  static constexpr Color default_fg() { return named(NamedColor::Foreground); }
  static constexpr Color default_bg() { return named(NamedColor::Background); }

  constexpr bool is_named() const { return kind == Kind::Named; }
  constexpr bool is_indexed() const { return kind == Kind::Indexed; }
  constexpr bool is_rgb() const { return kind == Kind::Rgb; }
  constexpr NamedColor name() const { return static_cast<NamedColor>(r); }  // valid when is_named()
  constexpr std::uint8_t index() const { return r; }                       // valid when is_indexed()

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

enum class UnderlineStyle : std::uint8_t { None, Single, Double, Curly, Dotted, Dashed };

// Attribute bits of Cell::attrs; the underline style sits in bits 8-10.
enum Attr : std::uint16_t {
  kBold = 1u << 0,
  kDim = 1u << 1,
  kItalic = 1u << 2,
  kBlink = 1u << 3,
  kInverse = 1u << 4,
  kHidden = 1u << 5,
  kStrike = 1u << 6,
};
inline constexpr unsigned kUnderlineShift = 8;
inline constexpr std::uint16_t kUnderlineMask = 0x7u << kUnderlineShift;

// Cell::flags bits.
enum CellFlag : std::uint8_t {
  kWide = 1u << 0,                // left half of a two-column character
  kWideSpacer = 1u << 1,          // right half of a two-column character: draws nothing
  kLeadingWideSpacer = 1u << 2,   // last column left empty because a wide character did not fit
  kHasCombining = 1u << 3,        // Terminal::combining() has marks for this cell
};

// 16 bytes; rows are plain arrays of these (no per-cell allocation).
struct Cell {
  char32_t ch = 0;  // 0 = never written / erased (reads as a blank)
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t attrs = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;

  constexpr bool bold() const { return attrs & kBold; }
  constexpr bool dim() const { return attrs & kDim; }
  constexpr bool italic() const { return attrs & kItalic; }
  constexpr bool blink() const { return attrs & kBlink; }
  constexpr bool inverse() const { return attrs & kInverse; }
  constexpr bool hidden() const { return attrs & kHidden; }
  constexpr bool strike() const { return attrs & kStrike; }
  constexpr UnderlineStyle underline() const {
    return static_cast<UnderlineStyle>((attrs & kUnderlineMask) >> kUnderlineShift);
  }
  constexpr bool wide() const { return flags & kWide; }
  constexpr bool wide_spacer() const { return flags & kWideSpacer; }
  constexpr bool leading_wide_spacer() const { return flags & kLeadingWideSpacer; }
  constexpr bool has_combining() const { return flags & kHasCombining; }
  // NUL or space: what "empty" means for trimming and blank tests.
  constexpr bool empty_char() const { return ch == 0 || ch == U' '; }

  friend constexpr bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 16);

}  // namespace vt
