// The document writer. Every line ends in "\n"; no blank line at the end.
#include "kromet/write.hpp"

#include "kromet/grid.hpp"
#include "kromet/palette.hpp"
#include "kromet/parse.hpp"
#include "kromet/timeline.hpp"
#include "kromet/transform.hpp"

#include <cstdio>

namespace kromet {

namespace {

// The buffer holds two digits and the terminator. Zero padding keeps each channel two characters
// wide, so 7 becomes "07".
std::string hex2(std::uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

void write_rows(std::string& out, const Palette& p) {
  for (const PaletteColor& c : p.colors) {
    out += key_text(c.key) + " #" + hex2(c.r) + hex2(c.g) + hex2(c.b) + " " + c.name + "\n";
  }
}

}  // namespace

// Builds the whole text in one string: header, size, palette, meta, sprites, then anims. Names and
// values are written as they stand, without escaping.
std::string write_document(const PixelDocument& doc) {
  std::string out = "kromet 1\n";
  out += "size " + std::to_string(doc.width) + "x" + std::to_string(doc.height) + "\n";
  if (is_builtin_palette_name(doc.palette.name)) {
    out += "palette " + doc.palette.name + "\n";
    // A builtin extended or changed by entry rows keeps its rows: the bare
    // name alone would read back without them and lose colours.
    if (!(builtin_palette(doc.palette.name) == doc.palette)) write_rows(out, doc.palette);
  } else {
    out += "palette\n";
    write_rows(out, doc.palette);
  }
  for (const auto& [key, value] : doc.meta) out += "meta " + key + " \"" + value + "\"\n";
  for (const Sprite& s : doc.sprites) {
    // The line break leads the section instead of ending it, which separates sections by a blank
    // line but leaves none after the last one.
    out += "\nsprite " + s.name + " " + std::to_string(s.grid.width) + "x" + std::to_string(s.grid.height) + "\n";
    for (const std::string& row : grid_rows_text(s.grid, doc.palette)) out += row + "\n";
  }
  for (const Anim& a : doc.anims) {
    out += "\nanim " + a.name + " " + std::string(loop_mode_name(a.loop_mode));
    // 120 ms is what an anim line without a timing option gets, so it is not written. A rate given
    // as fps 8 is held as 125 and comes out as "each 125ms".
    if (a.each_ms != 120) out += " each " + std::to_string(a.each_ms) + "ms";
    out += "\n";
    for (const AnimEntry& e : a.entries) {
      if (const Step* step = std::get_if<Step>(&e)) {
        out += "step ";
        for (std::size_t i = 0; i < step->placements.size(); ++i) {
          const Placement& p = step->placements[i];
          if (i > 0) out += " + ";
          out += p.sprite;
          // The offset goes before the brackets, as in "idle@3,4[flip=h,move=1,-2]". Move ops stay
          // in the brackets and are not folded into the offset.
          if (p.dx != 0 || p.dy != 0) out += "@" + std::to_string(p.dx) + "," + std::to_string(p.dy);
          if (!p.ops.empty()) {
            out += "[";
            for (std::size_t k = 0; k < p.ops.size(); ++k) {
              if (k > 0) out += ",";
              out += frame_op_text(p.ops[k]);
            }
            out += "]";
          }
        }
        // A step without its own duration writes none and so keeps following the anim's timing.
        if (step->ms) out += " " + std::to_string(*step->ms) + "ms";
        out += "\n";
      } else {
        out += tween_text(std::get<Tween>(e)) + "\n";
      }
    }
  }
  return out;
}

}  // namespace kromet
