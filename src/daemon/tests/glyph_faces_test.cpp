// The glyph faces as data: every grid whole, the faces' timings, the choice
// of face by state word, and where a frame's cells land in a rectangle.
#include "daemon/glyph_faces.hpp"

#include <base/utf8.hpp>

#include <gtest/gtest.h>

#include <set>

namespace tolvane::daemon {
namespace {

TEST(GlyphFaces, SevenFacesOfWholeGridsWithOverlaysInsideTheGrid) {
  const std::vector<std::string> names{"idle", "typing", "speaking", "thinking", "listening", "celebrating",
                                       "battling_bugs"};
  // Runs parallel to the names above: the count at index n belongs to the name at index n, so a
  // new face needs an entry in both at the same place.
  const std::vector<std::size_t> frame_counts{4, 4, 6, 4, 4, 6, 6};
  // Stops the test on a wrong face count, since the loop indexes the faces by the expected names.
  ASSERT_EQ(glyph_faces().size(), names.size());
  for (std::size_t n = 0; n < names.size(); ++n) {
    const GlyphFace& face = glyph_faces()[n];
    EXPECT_EQ(face.name, names[n]);
    EXPECT_TRUE(face.looping) << face.name;
    EXPECT_EQ(face.frames.size(), frame_counts[n]) << face.name;
    EXPECT_EQ(face.durations.size(), face.frames.size()) << face.name;
    std::set<std::vector<std::string>> distinct;
    for (const GlyphFrame& frame : face.frames) {
      ASSERT_EQ(frame.rows.size(), glyph_grid_size) << face.name;
      // Counts characters, not bytes: a row with a multi-byte character would be longer than the
      // grid in bytes and still be whole.
      for (const std::string& row : frame.rows) EXPECT_EQ(base::utf8_length(row), glyph_grid_size) << face.name;
      for (const GlyphOverlay& over : frame.overlays) {
        EXPECT_LE(over.row + over.rows.size(), glyph_grid_size) << face.name;
        // The byte length is at least the number of characters, so an overlay row that passes here
        // also fits when its columns are counted in characters.
        for (const std::string& row : over.rows) EXPECT_LE(over.col + row.size(), glyph_grid_size) << face.name;
      }
      // The key for telling frames apart is the grid rows followed by the overlay rows. Overlay
      // positions are not in it, so frames that differ only in where an overlay sits count as one
      // picture.
      std::vector<std::string> painted = frame.rows;
      for (const GlyphOverlay& over : frame.overlays) painted.insert(painted.end(), over.rows.begin(), over.rows.end());
      distinct.insert(painted);
    }
    // An animation: no face repeats one picture throughout.
    EXPECT_GT(distinct.size(), 1u) << face.name;
  }
  // Durations belong to frames by position, so their order matters as much as their values. Index
  // 0 is idle and index 6 is battling_bugs, as the name list above fixes; the default duration is
  // kept apart from the per-frame list.
  EXPECT_EQ(glyph_faces()[0].durations, (std::vector<std::uint32_t>{4200, 900, 5000, 130}));
  EXPECT_EQ(glyph_faces()[0].default_duration, 700u);
  EXPECT_EQ(glyph_faces()[6].durations, (std::vector<std::uint32_t>{520, 300, 170, 240, 460, 900}));
}

// Collects the letters of the first idle frame's grid, without its overlays, and reports each
// feature letter that is absent.
TEST(GlyphFaces, TheFigureHasItsFeatures) {
  // Head, tufts, eyes with highlights, mouth, body, chest mark, legs.
  std::set<char> letters;
  for (const std::string& row : glyph_faces()[0].frames[0].rows) letters.insert(row.begin(), row.end());
  for (char letter : std::string("p#FPbwmJja")) EXPECT_TRUE(letters.contains(letter)) << letter;
}

// The two lookups differ in what they do with a word. The first always yields a face, with idle
// for an empty or unknown word; the second yields nullptr unless the word stands for a face
// directly, as "working" does for typing and "pondering" does not for thinking. Both ignore case
// and surrounding white space, but "celebrating!" matches nothing because punctuation stays part
// of the word.
TEST(GlyphFaces, StateWordsChooseAFace) {
  struct Case {
    const char* word;
    const char* for_state;
    const char* exact;  // nullptr: none
  } cases[] = {
      {"  Pondering \t", "thinking", nullptr},
      {"sleeping", "idle", nullptr},
      {"", "idle", nullptr},
      {"idle", "idle", "idle"},
      {"watching", "listening", nullptr},
      {"LISTENING", "listening", "listening"},
      {"explaining", "speaking", nullptr},
      {"working", "typing", "typing"},
      {"Executing", "typing", nullptr},
      {"triumphant", "celebrating", nullptr},
      {"  Celebrating\n", "celebrating", "celebrating"},
      {"battling", "battling_bugs", "battling_bugs"},
      {"bug_hunt", "battling_bugs", nullptr},
      {"celebrating!", "idle", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glyph_face_for_state(c.word).name, c.for_state) << c.word;
    const GlyphFace* exact = glyph_face_exact(c.word);
    if (c.exact) {
      ASSERT_NE(exact, nullptr) << c.word;
      EXPECT_EQ(exact->name, c.exact) << c.word;
    } else {
      EXPECT_EQ(exact, nullptr) << c.word;
    }
  }
}

// A blank and a dot have no colour and so paint nothing. Any other character without a colour of
// its own gets the marker colour, which keeps a wrong letter visible. Case can matter: 'C' has a
// colour and 'c' is unknown, while 'O' and 'o' share one.
TEST(GlyphFaces, CellLetters) {
  EXPECT_FALSE(glyph_cell_color(U' '));
  EXPECT_FALSE(glyph_cell_color(U'.'));
  EXPECT_EQ(glyph_cell_color(U'C'), Color::rgb(0x5B, 0xE0, 0xFF));
  EXPECT_EQ(glyph_cell_color(U'c'), glyph_marker_color);
  EXPECT_EQ(glyph_cell_color(U'z'), glyph_marker_color);
  EXPECT_EQ(glyph_cell_color(U'é'), glyph_marker_color);
  EXPECT_EQ(glyph_cell_color(U'O'), glyph_cell_color(U'o'));
  EXPECT_EQ(glyph_cell_color(U'O'), Color::rgb(0xFF, 0x8A, 0x33));
  EXPECT_EQ(glyph_cell_color(U'Y'), glyph_cell_color(U'y'));
  EXPECT_EQ(glyph_cell_color(U'~'), Color::rgb(0xFF, 0xFF, 0xFF));
}

// A full grid of dots without overlays. Dots paint nothing, so the cells a test gets back come
// only from the letters it sets.
GlyphFrame blank_frame() { return {std::vector<std::string>(glyph_grid_size, std::string(glyph_grid_size, '.')), {}}; }

// An area of 100 over 40 cells gives a step of 2.5. Positions use the unrounded step, so column 2
// starts at 10 + 5 = 15 and row 3 at 20 + 7.5 = 27.5. Only the size is rounded up and widened, to
// 3.5, so each cell reaches 1 into the next and no gap shows between them. Cells come back row by
// row from the top.
TEST(GlyphFrameCells, CellsOverlapTheirNeighboursAndStartAtTheirColumn) {
  GlyphFrame frame = blank_frame();
  frame.rows[0][0] = 'C';
  frame.rows[3][2] = 'p';
  frame.rows[39][39] = 'z';
  const std::vector<GlyphCell> cells = glyph_frame_cells(frame, {10, 20, 100, 100});
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_FLOAT_EQ(cells[0].rect.x, 10.0f);
  EXPECT_FLOAT_EQ(cells[0].rect.y, 20.0f);
  EXPECT_FLOAT_EQ(cells[0].rect.width, 3.5f);  // 2.5 rounded up, plus 0.5
  EXPECT_FLOAT_EQ(cells[0].rect.height, 3.5f);
  EXPECT_EQ(cells[0].color, Color::rgb(0x5B, 0xE0, 0xFF));
  EXPECT_FLOAT_EQ(cells[1].rect.x, 10.0f + 2 * 2.5f);
  EXPECT_FLOAT_EQ(cells[1].rect.y, 20.0f + 3 * 2.5f);
  EXPECT_FLOAT_EQ(cells[2].rect.x, 10.0f + 39 * 2.5f);
  EXPECT_EQ(cells[2].color, glyph_marker_color);
}

// A zero width or a negative height yields no cells. The last check uses the same frame with a
// real area, which shows that the emptiness comes from the area and not from the frame.
TEST(GlyphFrameCells, NothingForAnAreaWithoutSize) {
  const GlyphFrame& frame = glyph_faces()[0].frames[0];
  EXPECT_TRUE(glyph_frame_cells(frame, {0, 0, 0, 100}).empty());
  EXPECT_TRUE(glyph_frame_cells(frame, {0, 0, 100, -4}).empty());
  EXPECT_FALSE(glyph_frame_cells(frame, {0, 0, 40, 40}).empty());
}

// Grid cells come first, then the overlays in their list order, each row by row. A covered grid
// cell stays in the list and is painted over: (38, 5) appears as black and then as yellow, so the
// order of the result is part of what is checked.
TEST(GlyphFrameCells, OverlaysPaintOverTheGridAndStopAtItsEdges) {
  GlyphFrame frame = blank_frame();
  frame.rows[5][38] = 'b';
  // The initializer order is rows, column, row: this one starts at column 38 of row 5, so columns
  // 38 and 39 remain.
  frame.overlays.push_back({{"yyyy", "~~~~"}, 38, 5});   // only two columns fit
  frame.overlays.push_back({{"x", "x", "x"}, 0, 38});    // only two rows fit
  // The accented letter takes column 10, the dot leaves column 11 unpainted, and 'C' lands in
  // column 12. Counted in bytes it would land in 13.
  frame.overlays.push_back({{"é.C"}, 10, 10});          // characters, not bytes, take columns
  // With 40 units for 40 cells the step is 1, so the coordinates below can be read directly as
  // column and row.
  const std::vector<GlyphCell> cells = glyph_frame_cells(frame, {0, 0, 40, 40});
  std::vector<std::tuple<float, float, Color>> got;
  for (const GlyphCell& cell : cells) got.emplace_back(cell.rect.x, cell.rect.y, cell.color);
  const Color black = *glyph_cell_color(U'b'), yellow = *glyph_cell_color(U'y'), white = *glyph_cell_color(U'~'),
              red = *glyph_cell_color(U'x'), cyan = *glyph_cell_color(U'C');
  EXPECT_EQ(got, (std::vector<std::tuple<float, float, Color>>{{38, 5, black},
                                                               {38, 5, yellow},
                                                               {39, 5, yellow},
                                                               {38, 6, white},
                                                               {39, 6, white},
                                                               {0, 38, red},
                                                               {0, 39, red},
                                                               {10, 10, glyph_marker_color},
                                                               {12, 10, cyan}}));
}

}  // namespace
}  // namespace tolvane::daemon
