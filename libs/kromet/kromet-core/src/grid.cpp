// Grid operations: each returns a new grid; only the masked painter writes
// in place.
#include "kromet/grid.hpp"

#include <algorithm>

namespace kromet {

// Builds, transforms, prints and paints grids of palette indices stored row by row in one flat
// vector, with kTransparent marking an empty cell. The transforms read the source and write to a
// separate grid, so no step sees its own output. The text functions turn indices into palette
// keys, and GridColorSource turns them into colours. For masked painting, masked_painter_new must
// come before the first write, because masked_paint tests each cell against the snapshot set
// there. The cell count is computed as size_t since two 16-bit sides can overflow an int.
PixelGrid make_grid(std::uint16_t width, std::uint16_t height, std::uint8_t fill) {
  PixelGrid g;
  g.width = width;
  g.height = height;
  g.pixels.assign(std::size_t(width) * height, fill);
  return g;
}

PixelDocument new_document() {
  PixelDocument doc;
  doc.palette = aurora();
  return doc;
}

// Axis 0 swaps left and right, 1 swaps top and bottom, and 2 does both. Any other value yields an
// unchanged copy.
PixelGrid flip_grid(const PixelGrid& grid, std::uint8_t axis) {
  PixelGrid out = make_grid(grid.width, grid.height);
  const std::size_t w = grid.width, h = grid.height;
  const bool mirror_x = axis == 0 || axis == 2, mirror_y = axis == 1 || axis == 2;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = grid.pixels.data() + y * w;
    std::uint8_t* dst = out.pixels.data() + (mirror_y ? h - 1 - y : y) * w;
    if (mirror_x) {
      std::reverse_copy(src, src + w, dst);
    } else {
      std::copy(src, src + w, dst);
    }
  }
  return out;
}

// Turn 1 is a half turn, the same as flipping both ways. Turn 0 is a quarter turn clockwise,
// sending the top left cell to the top right, and any other value goes counter-clockwise. Quarter
// turns swap width and height.
PixelGrid rotate_grid(const PixelGrid& grid, std::uint8_t turn) {
  if (turn == 1) return flip_grid(grid, 2);
  const std::uint32_t w = grid.width, h = grid.height;
  PixelGrid out = make_grid(grid.height, grid.width);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (turn == 0) {
        out.at(h - 1 - y, x) = grid.at(x, y);
      } else {
        out.at(y, w - 1 - x) = grid.at(x, y);
      }
    }
  }
  return out;
}

// Cells pushed past an edge are lost, not wrapped round. The 64-bit sums keep extreme offsets from
// overflowing.
PixelGrid shift_grid(const PixelGrid& grid, std::int32_t dx, std::int32_t dy) {
  PixelGrid out = make_grid(grid.width, grid.height);
  const std::int64_t w = grid.width, h = grid.height;
  for (std::int64_t y = 0; y < h; ++y) {
    const std::int64_t ny = y + dy;
    if (ny < 0 || ny >= h) continue;
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t nx = x + dx;
      const std::uint8_t v = grid.at(std::uint32_t(x), std::uint32_t(y));
      if (v == kTransparent || nx < 0 || nx >= w) continue;
      out.at(std::uint32_t(nx), std::uint32_t(ny)) = v;
    }
  }
  return out;
}

// Colours transparent cells that touch a drawn one on a side; diagonals do not count, so a lone
// cell gains four. Neighbours are read from the input, which keeps the ring one cell thick.
PixelGrid outline_grid(const PixelGrid& grid, std::uint8_t color) {
  PixelGrid out = grid;
  const std::uint32_t w = grid.width, h = grid.height;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (grid.at(x, y) != kTransparent) continue;
      const bool near = (x > 0 && grid.at(x - 1, y) != kTransparent) ||
                        (x + 1 < w && grid.at(x + 1, y) != kTransparent) ||
                        (y > 0 && grid.at(x, y - 1) != kTransparent) ||
                        (y + 1 < h && grid.at(x, y + 1) != kTransparent);
      if (near) out.at(x, y) = color;
    }
  }
  return out;
}

// Keeps the top left corner fixed: a smaller size crops at the right and bottom, and a larger one
// adds cells there with make_grid's default fill.
PixelGrid resize_grid(const PixelGrid& grid, std::uint16_t width, std::uint16_t height) {
  PixelGrid out = make_grid(width, height);
  const std::uint32_t w = std::min(grid.width, width), h = std::min(grid.height, height);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) out.at(x, y) = grid.at(x, y);
  }
  return out;
}

std::vector<std::uint8_t> colors_used(const PixelGrid& grid) {
  bool seen[256] = {};
  for (std::uint8_t v : grid.pixels) seen[v] = true;
  std::vector<std::uint8_t> out;
  // Stops at 254, so value 255 is never listed. The result is ascending and free of duplicates.
  for (int i = 0; i < 255; ++i) {
    if (seen[i]) out.push_back(static_cast<std::uint8_t>(i));
  }
  return out;
}

std::vector<std::string> grid_rows_text(const PixelGrid& grid, const Palette& palette) {
  // With 256 entries every possible cell value has a text, and values outside the palette show as
  // a question mark. Entries are strings because a key may need several bytes. The palette must
  // not hold more than 256 colours.
  std::vector<std::string> keys(256, std::string(1, '?'));
  keys[kTransparent].front() = '.';
  for (std::size_t i = 0; i < palette.colors.size(); ++i) keys[i] = key_text(palette.colors[i].key);
  std::vector<std::string> rows;
  rows.reserve(grid.height);
  for (std::uint32_t y = 0; y < grid.height; ++y) {
    std::string row;
    row.reserve(grid.width);
    for (std::uint32_t x = 0; x < grid.width; ++x) row += keys[grid.at(x, y)];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string grid_text_with_ruler(const PixelGrid& grid, const Palette& palette) {
  // Sized for the largest row number: height 12 ends at row 11, so two digits. The three spaces
  // after the margin match the " | " before each row.
  const std::size_t digits = grid.height == 0 ? 1 : std::to_string(grid.height - 1).size();
  const std::string margin(digits, ' ');
  std::string out = margin + "   ";
  for (std::uint32_t c = 0; c < grid.width; c += 5) {
    std::string n = std::to_string(c);
    // Labels are padded to five characters to stay above their ticks, except the last. Width 12
    // prints 0, 5 and 10, each at its own column.
    if (c + 5 < grid.width && n.size() < 5) n.resize(5, ' ');
    out += n;
  }
  out += '\n';
  out += margin;
  out += "   ";
  for (std::uint32_t c = 0; c < grid.width; ++c) out += (c % 5 == 0) ? '|' : ' ';
  out += "\n";
  const auto rows = grid_rows_text(grid, palette);
  for (std::uint32_t y = 0; y < rows.size(); ++y) {
    std::string n = std::to_string(y);
    out.append(digits - n.size(), ' ');
    out += n;
    out += " | ";
    out += rows[y];
    out += '\n';
  }
  return out;
}

std::optional<Rgb> GridColorSource::color_at(std::int32_t x, std::int32_t y) const {
  if (x < 0 || y < 0 || x >= grid_.width || y >= grid_.height) return std::nullopt;
  const std::uint8_t v = grid_.at(std::uint32_t(x), std::uint32_t(y));
  if (v == kTransparent) return std::nullopt;
  // An index outside the palette gets a fixed, visible colour, which keeps it distinct from a
  // transparent cell.
  if (v >= palette_.colors.size()) return Rgb{255, 0, 220};
  const auto& c = palette_.colors[v];
  return Rgb{c.r, c.g, c.b};
}

MaskedPainter masked_painter_new(PixelGrid& target, PaintMask mask) {
  return MaskedPainter{target, target, std::move(mask), 0};
}

// Points off the grid are ignored, and the shape code relies on this instead of clipping
// everything itself. The mask is tested against the snapshot, so earlier strokes of a shape do not
// affect later ones.
void masked_paint(MaskedPainter& p, std::int32_t x, std::int32_t y, std::uint8_t color) {
  if (x < 0 || y < 0 || x >= p.target.width || y >= p.target.height) return;
  std::uint8_t ref = kTransparent;
  if (x < p.snapshot.width && y < p.snapshot.height) ref = p.snapshot.at(std::uint32_t(x), std::uint32_t(y));
  bool paint = false;
  switch (p.mask.kind) {
    case PaintMask::Kind::Any: paint = true; break;
    case PaintMask::Kind::Drawn: paint = ref != kTransparent; break;
    case PaintMask::Kind::Empty: paint = ref == kTransparent; break;
    case PaintMask::Kind::Keys:
      paint = ref != kTransparent && std::find(p.mask.keys.begin(), p.mask.keys.end(), ref) != p.mask.keys.end();
      break;
  }
  if (!paint) return;
  std::uint8_t& cell = p.target.at(std::uint32_t(x), std::uint32_t(y));
  // The comparison must precede the write. Painting a cell in the colour it already has adds
  // nothing to the count.
  if (cell != color) ++p.changed;
  cell = color;
}

}  // namespace kromet
