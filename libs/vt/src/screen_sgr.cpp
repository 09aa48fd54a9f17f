// SGR: attributes and colours of the pen that later characters take.
#include <optional>

#include "screen.hpp"

namespace vt {
namespace {

// Turns SGR parameters into the attributes and colours of pen_, which printed characters then
// take. op_sgr walks the list in groups, each a value with its ':' sub-parameters, and applies
// them from left to right. Extended colours go to extended_colon when sub-parameters are present,
// otherwise to extended_semicolon, which also reports how many parameters it took so that the loop
// can step over them. Unknown codes are skipped, and an invalid colour leaves the pen unchanged.
void set_underline(Cell& pen, UnderlineStyle style) {
  // The style is a number within a bit field, so the old one is masked out first; otherwise the
  // bits of both would mix.
  pen.attrs = static_cast<std::uint16_t>((pen.attrs & ~kUnderlineMask) |
                                         (static_cast<unsigned>(style) << kUnderlineShift));
}

std::optional<Color> rgb_if_valid(unsigned r, unsigned g, unsigned b) {
  // Checked before the narrowing casts, which would turn 256 into 0.
  if (r > 255 || g > 255 || b > 255) return std::nullopt;
  return Color::rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
}

// 38/48/58 in the ':' form: the sub-parameters [from, to) after the 38.
// 2 takes "r:g:b" or "colourspace:r:g:b".
std::optional<Color> extended_colon(const Params& p, std::size_t from, std::size_t to) {
  const std::size_t n = to - from;
  if (n == 0) return std::nullopt;
  switch (p.value[from]) {
    case 5:
      if (n >= 2 && p.value[from + 1] <= 255) return Color::indexed(static_cast<std::uint8_t>(p.value[from + 1]));
      return std::nullopt;
    case 2:
      // Five or more values mean a colour space sits between the kind and red, so the components
      // start one place later than in the four-value form.
      if (n >= 5) return rgb_if_valid(p.value[from + 2], p.value[from + 3], p.value[from + 4]);
      if (n == 4) return rgb_if_valid(p.value[from + 1], p.value[from + 2], p.value[from + 3]);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// 38/48/58 in the ';' form, starting at the kind after the 38: "5;n" or
// "2;r;g;b". Sets `used` to the parameters consumed.
std::optional<Color> extended_semicolon(const Params& p, std::size_t at, std::size_t& used) {
  // Reached when 38, 48 or 58 is the last parameter; nothing is consumed.
  if (at >= p.count) {
    used = 0;
    return std::nullopt;
  }
  switch (p.value[at]) {
    case 5:
      used = std::min<std::size_t>(2, p.count - at);
      if (used == 2 && p.value[at + 1] <= 255) return Color::indexed(static_cast<std::uint8_t>(p.value[at + 1]));
      return std::nullopt;
    case 2:
      // Capped at what remains, so the caller never steps past the list. A truncated "38;2;10;20"
      // sets no colour but still consumes the 10 and 20, which would otherwise be read as
      // attributes.
      used = std::min<std::size_t>(4, p.count - at);
      if (used == 4) return rgb_if_valid(p.value[at + 1], p.value[at + 2], p.value[at + 3]);
      return std::nullopt;
    default:
      // Only the unknown kind is skipped; the parameters after it are read as ordinary codes.
      used = 1;
      return std::nullopt;
  }
}

}  // namespace

void Screen::op_sgr(const Sequence& seq) {
  const Params& p = seq.params;
  // An empty list acts like a single 0.
  if (p.count == 0) {
    pen_ = Cell{};
    return;
  }
  std::size_t i = 0;
  while (i < p.count) {
    std::size_t end = i + 1;  // the parameter plus its ':' sub-parameters
    while (end < p.count && p.is_sub(end)) ++end;
    const unsigned v = p.value[i];
    switch (v) {
      case 0:
        pen_ = Cell{};
        break;
      case 1: pen_.attrs |= kBold; break;
      case 2: pen_.attrs |= kDim; break;
      case 3: pen_.attrs |= kItalic; break;
      case 4:
        if (end > i + 1) {
          const unsigned style = p.value[i + 1];
          // The cast relies on UnderlineStyle numbering its styles as the sub-parameter does.
          // Larger values keep the current underline.
          if (style <= 5) set_underline(pen_, static_cast<UnderlineStyle>(style));
        } else {
          set_underline(pen_, UnderlineStyle::Single);
        }
        break;
      case 5:
      case 6: pen_.attrs |= kBlink; break;
      case 7: pen_.attrs |= kInverse; break;
      case 8: pen_.attrs |= kHidden; break;
      case 9: pen_.attrs |= kStrike; break;
      case 21: set_underline(pen_, UnderlineStyle::Double); break;
      // One code ends both bold and dim.
      case 22: pen_.attrs &= static_cast<std::uint16_t>(~(kBold | kDim)); break;
      case 23: pen_.attrs &= static_cast<std::uint16_t>(~kItalic); break;
      case 24: set_underline(pen_, UnderlineStyle::None); break;
      case 25: pen_.attrs &= static_cast<std::uint16_t>(~kBlink); break;
      case 27: pen_.attrs &= static_cast<std::uint16_t>(~kInverse); break;
      case 28: pen_.attrs &= static_cast<std::uint16_t>(~kHidden); break;
      case 29: pen_.attrs &= static_cast<std::uint16_t>(~kStrike); break;
      case 39: pen_.fg = Color::default_fg(); break;
      case 49: pen_.bg = Color::default_bg(); break;
      case 38:
      case 48:
      case 58: {
        std::optional<Color> color;
        if (end > i + 1) {
          color = extended_colon(p, i + 1, end);
        } else {
          std::size_t used = 0;
          color = extended_semicolon(p, i + 1, used);
          // In "38;5;196;1" the colour takes two parameters after the 38, so end becomes 3 and the
          // next pass reads the 1 as bold.
          end = i + 1 + used;
        }
        if (color) {
          if (v == 38) pen_.fg = *color;
          else if (v == 48) pen_.bg = *color;
          // 58 (underline colour) is consumed; the view draws no underline colour
        }
        break;
      }
      default:
        // The bright ranges map to 8 to 15, after the eight normal colours: 31 gives 1 and 91
        // gives 9.
        if (v >= 30 && v <= 37) pen_.fg = Color::named(static_cast<NamedColor>(v - 30));
        else if (v >= 40 && v <= 47) pen_.bg = Color::named(static_cast<NamedColor>(v - 40));
        else if (v >= 90 && v <= 97) pen_.fg = Color::named(static_cast<NamedColor>(v - 90 + 8));
        else if (v >= 100 && v <= 107) pen_.bg = Color::named(static_cast<NamedColor>(v - 100 + 8));
        break;
    }
    // end is at least i + 1 on each path, so the loop always advances.
    i = end;
  }
}

}  // namespace vt
