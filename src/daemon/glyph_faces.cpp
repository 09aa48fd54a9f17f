// The glyph faces' grids, how a state word picks one, and where a frame's
// cells land. The frames are the one figure below, changed a little per
// frame (a breath, a blink, the mouth) with small overlays for the props.
#include "daemon/glyph_faces.hpp"

#include "base/text.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <cmath>
#include <utility>

namespace tolvane::daemon {
namespace {

using Grid = std::vector<std::string>;

// The character every face shows: a round pink head with hair tufts at
// both sides, two dark eyes with highlights, a small mouth, a slate body
// with a green chest mark, a hand at its right side and two legs.
const Grid& figure() {
  // Built once and shared by reference. The helpers below take their grid by value, so each edits
  // its own copy. Their fixed rows and columns are measured on this drawing, so moving the eyes or
  // mouth here means changing them too.
  static const Grid rows{
      "........................................",
      "........................................",
      "........................................",
      "........................................",
      "...................##...................",
      "................###pp###................",
      "..............##pppppppp##..............",
      "..........FF.#pppppppppppp#.FF..........",
      ".........FPF##pppppppppppp##FPF.........",
      ".........PF.#pppppppppppppp#.FP.........",
      ".........F.#pppppppppppppppp#.F.........",
      "...........#pppppppppppppppp#...........",
      "...........#ppppwbpppppwbppp#...........",
      "...........#ppppbbpppppbbppp#...........",
      "...........#ppppbbpppppbbppp#...........",
      "...........#pppppppppppppppp#...........",
      "............#pppppppppppppp#............",
      "............##pppppmmmpppp##............",
      ".............#Lppppppppppp#.............",
      "..............##pppppppp##..............",
      "................###pp###................",
      "...................##...................",
      "..................jjjjj.................",
      "..............jJJJJJJJJJJJj.............",
      "..............jJJJJJJJJJJJj.............",
      "..............jJJJJaaaJJJJj.............",
      "..............jJJJJaaaJJJJj##...........",
      "..............jJJJJJJJJJJJjpp...........",
      "..............jJJJJJJJJJJJjpp...........",
      "..............jJJJJJJJJJJJj.............",
      "..............jJJJJJJJJJJJj.............",
      "..............jjjjjjjjjjjjj.............",
      "................bb.....bb...............",
      "................bb.....bb...............",
      "................bb.....bb...............",
      "................bb.....bb...............",
      "........................................",
      "........................................",
      "........................................",
      "........................................",
  };
  return rows;
}

// The left column of each eye; an eye is two columns wide, so the pair fills 16 to 17 and 23 to
// 24.
constexpr int eye_cols[] = {16, 23};
constexpr int mouth_row = 17;

// Neither index is checked, so callers must stay inside the grid. A cell is one byte, which makes
// the column a plain string index.
void set(Grid& grid, int col, int row, char letter) { grid[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = letter; }

// The eyes drawn over rows first..last (inclusive), the highlight on the
// top row when asked; the other eye rows become skin.
Grid with_eyes(Grid grid, int first, int last, bool highlight) {
  for (int col : eye_cols) {
    // Clears one row more than the figure's own eyes use (12 to 14), because the thinking face
    // looks up to row 11. Eyes drawn outside rows 11 to 14 would not be wiped by a later call.
    for (int row = 11; row <= 14; ++row)
      for (int dx = 0; dx < 2; ++dx) set(grid, col + dx, row, 'p');
    for (int row = first; row <= last; ++row)
      for (int dx = 0; dx < 2; ++dx) set(grid, col + dx, row, 'b');
    // Drawn after the dark cells because it replaces the left one of the top row.
    if (highlight) set(grid, col, first, 'w');
  }
  return grid;
}

// The mouth open by `depth` rows below the closed line; 0 is closed, -1
// none at all.
Grid with_mouth(Grid grid, int depth) {
  // Wipes three rows and five columns, more than the closed mouth covers, so that any earlier
  // shape is gone before the new one is drawn. It leaves room for a depth of at most 2.
  for (int row = mouth_row; row <= mouth_row + 2; ++row)
    for (int col = 18; col <= 22; ++col) set(grid, col, row, 'p');
  if (depth < 0) return grid;
  for (int col = 19; col <= 21; ++col) set(grid, col, mouth_row, 'm');
  // The middle cell is dark except on the last row, which closes the lower lip. Depth 2 gives m b
  // m on row 18 and m m m on row 19; depth 1 gives just m m m on row 18.
  for (int row = mouth_row + 1; row <= mouth_row + depth; ++row)
    for (int col = 19; col <= 21; ++col) set(grid, col, row, col == 20 && row < mouth_row + depth ? 'b' : 'm');
  return grid;
}

// Closed, curved eyes and a wide smile.
Grid happy(Grid grid) {
  grid = with_eyes(std::move(grid), 13, 13, false);
  // With the bar left on row 13, these outer cells one row lower make each eye an arch: columns 15
  // and 18 for the left eye, 22 and 25 for the right.
  for (int col : eye_cols) {
    set(grid, col - 1, 14, 'b');
    set(grid, col + 2, 14, 'b');
  }
  // Depth -1 only clears. It has to run before the smile is drawn, since it wipes columns 18 to 22
  // of the mouth row.
  grid = with_mouth(std::move(grid), -1);
  for (int col = 18; col <= 22; ++col) set(grid, col, mouth_row, 'm');
  set(grid, 17, mouth_row - 1, 'm');
  set(grid, 23, mouth_row - 1, 'm');
  return grid;
}

// The whole figure one row lower.
Grid breathing(const Grid& grid) {
  // The top row is left transparent and the last row of the input is dropped. Nothing visible is
  // lost, since the figure's bottom four rows are empty. Overlays keep their own positions and do
  // not sink along.
  Grid lower(grid.size(), std::string(glyph_grid_size, '.'));
  for (std::size_t row = 0; row + 1 < grid.size(); ++row) lower[row + 1] = grid[row];
  return lower;
}

// `col` and `row` give the top left cell of the small grid, not its centre.
GlyphOverlay overlay(std::uint32_t col, std::uint32_t row, Grid rows) { return {std::move(rows), col, row}; }

// The dots at the corners are transparent, so the figure shows through them. The centre lands at
// col + 1, row + 1.
GlyphOverlay small_spark(std::uint32_t col, std::uint32_t row) { return overlay(col, row, {".y.", "yyy", ".y."}); }

// Takes its rows by value, so each frame owns a full copy of its grid and the shared figure stays
// as it is.
GlyphFrame frame(Grid rows, std::vector<GlyphOverlay> overlays = {}) { return {std::move(rows), std::move(overlays)}; }

// The first and third frames are the same picture; the second sinks by a row and the fourth shuts
// the eyes to a line on row 14. The list of numbers has one entry for each frame in the same
// order, here and in the other faces, so a new frame needs a new entry.
GlyphFace idle_face() {
  const Grid& still = figure();
  return {"idle",
          {frame(still), frame(breathing(still)), frame(still), frame(with_eyes(still, 14, 14, false))},
          {4200, 900, 5000, 130},
          700,
          true};
}

GlyphFace typing_face() {
  // Covers columns 11 to 28 and rows 33 to 35. It has no transparent cells, so it hides the lower
  // part of both legs.
  const GlyphOverlay keyboard =
      overlay(11, 33, {"kkkkkkkkkkkkkkkkkk", "kKkKkKkKkKkKkKkKkk", "kkkkkkkkkkkkkkkkkk"});
  // The same block of code is placed at rows 22, 21, 20 and 18 in turn, so it appears to rise
  // beside the figure, and the last frame adds a spark at its top.
  auto code = [](std::uint32_t row) { return overlay(31, row, {"tt.t", "t.tt", "ttt.", "t.t."}); };
  const Grid& still = figure();
  return {"typing",
          {frame(still, {keyboard, code(22)}), frame(still, {keyboard, code(21)}), frame(still, {keyboard, code(20)}),
           frame(still, {keyboard, code(18), small_spark(30, 17)})},
          {240, 200, 280, 680},
          220,
          true};
}

GlyphFace speaking_face() {
  // Three mouth depths are prepared once and reused over six frames. The mark beside the head goes
  // with the wide mouth only, one row lower the second time.
  const Grid closed = with_mouth(figure(), 0), half = with_mouth(figure(), 1), wide = with_mouth(figure(), 2);
  auto mark = [](std::uint32_t row) { return overlay(32, row, {"ccc"}); };
  return {"speaking",
          {frame(closed), frame(half), frame(wide, {mark(17)}), frame(half), frame(closed), frame(wide, {mark(18)})},
          {150, 130, 210, 130, 380, 190},
          180,
          true};
}

GlyphFace thinking_face() {
  // The eyes fill rows 11 and 12, higher and shorter than in the figure, so the gaze goes up;
  // depth -1 leaves the face without a mouth.
  const Grid pondering = with_mouth(with_eyes(figure(), 11, 12, true), -1);
  const GlyphOverlay puff = overlay(30, 2, {".~~.", "~~~~", ".~~."});
  const GlyphOverlay spark = overlay(28, 10, {".+.", "+y+", ".+."});
  // Shares rows 2 and 3 with the puff. In the third frame it comes later in the list, so it is
  // painted over the puff there.
  const GlyphOverlay bubble = overlay(29, 0, {".~~~~~~.", "~~e~e~e~", "~~~~~~~~", ".~~~~~~."});
  return {"thinking",
          {frame(pondering), frame(pondering, {puff}), frame(pondering, {puff, spark, bubble}),
           frame(pondering, {bubble, spark})},
          {1500, 480, 1300, 900},
          380,
          true};
}

GlyphFace listening_face() {
  const Grid& still = figure();
  // Fills columns 0 to 4 and rows 7 to 11. The small spark at 2, 9 lies inside that box, so the
  // star seems to swell and shrink on the spot before the last frame drops it.
  const GlyphOverlay large = overlay(0, 7, {"..y..", "..y..", "yyyyy", "..y..", "..y.."});
  return {"listening",
          {frame(still, {small_spark(2, 9)}), frame(still, {large}), frame(still, {small_spark(2, 9)}), frame(still)},
          {420, 360, 420, 2600},
          280,
          true};
}

GlyphFace celebrating_face() {
  // A band four rows high and as wide as the figure's grid. It drops one row every second frame,
  // from row 2 to row 4, and at its lowest reaches row 7, across the top of the head.
  auto confetti = [](std::uint32_t row) {
    return overlay(0, row,
                   {"y...p...c...o...y...p...c...o...y...p...", "..o...y...p...c...o...y...p...c...o...y.",
                    ".p...c...o...y...p...c...o...y...p...c..", "...c...o...y...p...c...o...y...p...c...o"});
  };
  const Grid joy = happy(figure());
  // The sparks switch between the chest at 19, 23 and a spot beside the hand at 31, 24, while the
  // happy grid stays the same throughout.
  return {"celebrating",
          {frame(joy, {confetti(2)}), frame(joy, {confetti(2), small_spark(19, 23)}),
           frame(joy, {confetti(3), small_spark(31, 24)}), frame(joy, {confetti(3), small_spark(19, 23)}),
           frame(joy, {confetti(4), small_spark(31, 24)}), frame(joy, {confetti(4), small_spark(19, 23)})},
          {220, 190, 260, 190, 240, 380},
          220,
          true};
}

GlyphFace battling_bugs_face() {
  // Only the column varies: 29, 25, then 23 brings the bug in from the right along row 29.
  auto bug = [](std::uint32_t col) { return overlay(col, 29, {".D.D.", "DBBBD", "BwBOB", "DBBBD", ".D.D."}); };
  const GlyphOverlay slash = overlay(22, 25, {"....l", "...l.", "..l..", ".l...", "l...."});
  const GlyphOverlay star = overlay(20, 22, {"..y..", ".yOy.", "yOOOy", ".yOy.", "..y.."});
  const Grid& still = figure();
  // Told in order: the bug closes in, the slash is drawn with it, a star takes its place, the star
  // shrinks to a spark, and the figure is left alone.
  return {"battling_bugs",
          {frame(still, {bug(29)}), frame(still, {bug(25)}), frame(still, {bug(23), slash}), frame(still, {star}),
           frame(still, {small_spark(22, 24)}), frame(still)},
          {520, 300, 170, 240, 460, 900},
          320,
          true};
}

// A name that matches no face falls back to the first one without any sign, so the names in the
// word tables below must be spelled exactly as in the faces. The reference points into the static
// array.
const GlyphFace& face_named(std::string_view name) {
  for (const GlyphFace& face : glyph_faces())
    if (face.name == name) return face;
  return glyph_faces()[0];
}

}  // namespace

// Built on the first call and kept until the program ends, so references and pointers to a face
// stay valid. The idle face must remain first, because face_named falls back to index 0.
const std::array<GlyphFace, 7>& glyph_faces() {
  static const std::array<GlyphFace, 7> faces{idle_face(),      typing_face(),      speaking_face(),
                                              thinking_face(),  listening_face(),   celebrating_face(),
                                              battling_bugs_face()};
  return faces;
}

// Always gives a face. The word is trimmed and lower-cased, then compared whole: " Coding " picks
// typing, while "coding now" matches nothing and gives idle.
const GlyphFace& glyph_face_for_state(std::string_view word) {
  const std::string lower = text::ascii_lower(base::trim_white_space(word));
  struct Words {
    std::string_view face;
    std::initializer_list<std::string_view> words;
  };
  // The words do not repeat across rows, so the order of the rows does not matter; a word added to
  // two rows would go to the upper one.
  static const Words table[] = {
      {"thinking", {"thinking", "pondering", "reflecting", "considering"}},
      {"listening", {"watching", "listening", "observing", "attentive"}},
      {"speaking", {"speaking", "proposing", "answering", "explaining", "transmitting"}},
      {"typing", {"typing", "coding", "working", "running", "reading", "writing", "building", "executing"}},
      {"celebrating", {"happy", "elated", "excited", "triumphant", "celebrating"}},
      {"battling_bugs", {"fixing", "battling", "bug_hunt", "debugging", "battling_bugs"}},
  };
  for (const Words& row : table)
    for (std::string_view candidate : row.words)
      if (lower == candidate) return face_named(row.face);
  return face_named("idle");
}

// Null for an unknown word, so a caller can tell it from a real "idle" and must check before use.
// The list is shorter than the one above: "coding" is null here but typing there.
const GlyphFace* glyph_face_exact(std::string_view word) {
  const std::string lower = text::ascii_lower(base::trim_white_space(word));
  static constexpr std::pair<std::string_view, std::string_view> faces[] = {
      {"idle", "idle"},
      {"typing", "typing"},
      {"working", "typing"},
      {"thinking", "thinking"},
      {"speaking", "speaking"},
      {"listening", "listening"},
      {"celebrating", "celebrating"},
      {"battling", "battling_bugs"},
      {"battling_bugs", "battling_bugs"},
  };
  for (const auto& [name, face] : faces)
    if (lower == name) return &face_named(face);
  return nullptr;
}

// Case matters: p is skin and P a darker shade of it, and only O/o and Y/y share a colour. None
// means the cell is not painted, so whatever lies beneath stays visible.
std::optional<Color> glyph_cell_color(char32_t letter) {
  switch (letter) {
    case U' ':
    case U'.': return std::nullopt;
    case U'#': return Color::rgb(0x0E, 0x0E, 0x15);
    case U'+': return Color::rgb(0xFF, 0xF0, 0xC8);
    case U'A': return Color::rgb(0x50, 0x9E, 0x56);
    case U'B': return Color::rgb(0x6C, 0xC0, 0x4A);
    case U'C': return Color::rgb(0x5B, 0xE0, 0xFF);
    case U'D': return Color::rgb(0x2F, 0x6B, 0x22);
    case U'F': return Color::rgb(0xFF, 0x6B, 0x9D);
    case U'G': return Color::rgb(0x66, 0xE5, 0x9A);
    case U'J': return Color::rgb(0x32, 0x3A, 0x4E);
    case U'K': return Color::rgb(0x49, 0x4E, 0x5C);
    case U'L': return Color::rgb(0xF4, 0xDA, 0xE8);
    case U'M': return Color::rgb(0x6C, 0x40, 0x56);
    case U'O':
    case U'o': return Color::rgb(0xFF, 0x8A, 0x33);
    case U'P': return Color::rgb(0xBA, 0x84, 0xA2);
    case U'T': return Color::rgb(0xD8, 0xE8, 0xFF);
    case U'V': return Color::rgb(0xE5, 0x73, 0xD8);
    case U'Y':
    case U'y': return Color::rgb(0xFF, 0xD6, 0x4A);
    case U'a': return Color::rgb(0x96, 0xDC, 0x82);
    case U'b': return Color::rgb(0x08, 0x08, 0x0C);
    case U'e': return Color::rgb(0x14, 0x14, 0x1C);
    case U'j': return Color::rgb(0x1B, 0x1F, 0x2A);
    case U'k': return Color::rgb(0x2D, 0x32, 0x42);
    case U'l': return Color::rgb(0x9A, 0xDC, 0xFF);
    case U'm': return Color::rgb(0xA3, 0x33, 0x44);
    case U'n': return Color::rgb(0x78, 0x7C, 0x8A);
    case U'p': return Color::rgb(0xE4, 0xAE, 0xC8);
    case U't': return Color::rgb(0x5B, 0xE0, 0x8A);
    case U'w': return Color::rgb(0xF0, 0xF4, 0xFF);
    case U'x': return Color::rgb(0xE0, 0x33, 0x4B);
    case U'~': return Color::rgb(0xFF, 0xFF, 0xFF);
    // A letter without an entry is still painted, so a slip in a grid shows up in the picture
    // instead of leaving a hole.
    default: return glyph_marker_color;
  }
}

std::vector<GlyphCell> glyph_frame_cells(const GlyphFrame& frame, GlyphRect area) {
  std::vector<GlyphCell> cells;
  const float cell_w = area.width / static_cast<float>(glyph_grid_size);
  const float cell_h = area.height / static_cast<float>(glyph_grid_size);
  // Written as a negated comparison so that a not-a-number size is turned away as well as a zero
  // or negative one.
  if (!(cell_w > 0.0f) || !(cell_h > 0.0f)) return cells;
  // Cells are painted larger than their spacing so that no seams show between them. On a 40-cell
  // grid a width of 100 gives a spacing of 2.5 and a painted width of 3.5. Neighbours therefore
  // overlap, and the later cell wins.
  const float paint_w = std::ceil(cell_w) + 0.5f, paint_h = std::ceil(cell_h) + 0.5f;
  auto layer = [&](const std::vector<std::string>& rows, std::uint32_t col0, std::uint32_t row0) {
    for (std::size_t n = 0; n < rows.size(); ++n) {
      // Added in 64 bits, so a very large overlay row cannot wrap round to a small one and land
      // inside the grid.
      const std::uint64_t row = row0 + static_cast<std::uint64_t>(n);
      if (row >= glyph_grid_size) break;
      std::uint64_t col = col0;
      // `col` counts characters while `at` counts bytes. The column advances in the loop header,
      // so a transparent cell still takes up its place when the body skips it.
      for (std::size_t at = 0; at < rows[n].size() && col < glyph_grid_size; ++col) {
        const base::Utf8Char c = base::decode_utf8(rows[n], at);
        at += c.length;
        const std::optional<Color> color = glyph_cell_color(c.code_point);
        if (!color) continue;
        cells.push_back({{area.x + static_cast<float>(col) * cell_w, area.y + static_cast<float>(row) * cell_h, paint_w,
                          paint_h},
                         *color});
      }
    }
  };
  // The figure goes first and the overlays follow in list order. The cells carry no depth, so
  // whoever draws them must keep this order for the props to end up in front.
  layer(frame.rows, 0, 0);
  for (const GlyphOverlay& over : frame.overlays) layer(over.rows, over.col, over.row);
  return cells;
}

}  // namespace tolvane::daemon
