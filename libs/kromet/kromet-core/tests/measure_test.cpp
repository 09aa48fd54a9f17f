// Motion measures and notes of baked anims, sprite measures and notes, and
// the document report.
#include "helpers.hpp"
#include "kromet/grid.hpp"
#include "kromet/measure.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using Lines = std::vector<std::string>;

// Checks the numbers measured on anims, sprites and whole documents, and the sentences made from
// those numbers. Anims are built by hand: `filled` makes grids whose ink differs by a known count
// of cells, and `baked` strings them together with durations, placing each frame at the sum of the
// earlier ones. Sprites go through the parser instead, with `stats_of` turning rows of keys into a
// grid and measuring it. Expected values are therefore small fractions that can be counted by
// hand. `baked` needs a duration for each frame, since it indexes `ms` without a check.
BakedAnim baked(const std::vector<PixelGrid>& frames, std::vector<std::uint32_t> ms, LoopMode mode = LoopMode::Loop) {
  BakedAnim a;
  a.name = "walk";
  a.loop_mode = mode;
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    a.frames.push_back({frames[i], ms[i], start});
    start += ms[i];
  }
  a.total = start;
  return a;
}

// Writes `v` into `cells` consecutive cells in row order, starting at `offset` and wrapping at the
// end of the grid. Two grids with equal counts and offsets one apart differ in two cells: the
// first cell of one run and the last of the other. A grid without pixels works only with `cells`
// 0, because of the modulo.
PixelGrid filled(std::uint16_t w, std::uint16_t h, std::size_t cells, std::uint8_t v = 0, std::size_t offset = 0) {
  PixelGrid g = make_grid(w, h);
  for (std::size_t i = 0; i < cells; ++i) g.pixels[(offset + i) % g.pixels.size()] = v;
  return g;
}

TEST(Motion, MeasuresAndNotes) {
  // One frame has no step to compare, so it counts as full overlap and no change. Its 20 ms give
  // 1000 / 20 = 50 frames per second, which adds the speed note after the note on the single
  // frame.
  const auto one = motion_stats(baked({filled(4, 4, 3)}, {20}));
  EXPECT_TRUE(one.frozen);
  EXPECT_EQ(one.min_overlap, 1.0f);
  EXPECT_EQ(one.mean_change, 0.0f);
  EXPECT_EQ(motion_notes(one),
            (Lines{"Anim `walk` is a single frame — it cannot move. Add a second step, or a `tween`.",
                   "Anim `walk` runs at 50 frames per second — far too fast to see. Pixel animation reads best at 6–12 "
                   "fps; use `each 120ms`."}));
  const auto same = motion_stats(baked({filled(4, 4, 3), filled(4, 4, 3)}, {100, 100}));
  EXPECT_EQ(motion_notes(same),
            (Lines{"Anim `walk` has 2 frames but they are all PIXEL-IDENTICAL — on screen it is a frozen still image. "
                   "Give the frames a transform (`step body[dim]`, `step body@0,-1`) or replace them with one `tween "
                   "body bob` line."}));
  // Two blank frames share no ink because there is none; the overlap is defined as 1 here, so they
  // read as frozen and not as two different drawings.
  const auto blank = motion_stats(baked({make_grid(2, 2), make_grid(2, 2)}, {100, 100}));
  EXPECT_EQ(blank.min_overlap, 1.0f);
  EXPECT_TRUE(blank.frozen);
  // Frames of unequal size count as completely changed with nothing shared, even though both are
  // blank. The size rule thus takes precedence over the rule for blank frames.
  const auto sizes = motion_stats(baked({make_grid(2, 2), make_grid(3, 2)}, {100, 100}));
  EXPECT_EQ(sizes.max_change, 1.0f);
  EXPECT_EQ(sizes.min_overlap, 0.0f);
  // The order of the notes is part of the expectation: overlap first, then the change per frame.
  EXPECT_EQ(motion_notes(sizes),
            (Lines{"Anim `walk` has consecutive frames that barely overlap (0% of the shape is shared). These are not the "
                   "same character moving — they are DIFFERENT DRAWINGS FLICKERING. This happens when the parts of one "
                   "character (a cap and a stem, a head and a body) are drawn as separate sprites and put in separate "
                   "steps. A step is a FRAME IN TIME, not a layer. Draw the entire character in ONE sprite, and animate "
                   "that one sprite.",
                   "Anim `walk` has a frame where 100% of the pixels change at once — the sprite will appear to teleport "
                   "or flicker. Consecutive frames should share most of their silhouette."}));
  // A loop of A, B has the steps (A, B) and (B, A); as once only (A, B).
  const PixelGrid a = filled(10, 10, 50), b = filled(10, 10, 50, 0, 1);
  const auto loop = motion_stats(baked({a, b}, {120, 120}));
  const auto once = motion_stats(baked({a, b}, {120, 120}, LoopMode::Once));
  // `a` inks cells 0 to 49 and `b` cells 1 to 50, so cells 0 and 50 differ: 2 of 100. The step
  // back from `b` to `a` changes the same two, which leaves the mean equal with one step or two.
  EXPECT_FLOAT_EQ(loop.mean_change, 0.02f);
  EXPECT_FLOAT_EQ(once.mean_change, 0.02f);
  // Tiny change of 3% over 8 frames of 120 ms: only the summary.
  std::vector<PixelGrid> walk;
  // Offsets 0 and 3 differ in cells 0 to 2 and 60 to 62, so 6 of 100 cells change at each step,
  // including the one from the last frame back to the first. The duration in the note is 8 times
  // 120 ms.
  for (int i = 0; i < 8; ++i) walk.push_back(filled(10, 10, 60, 0, i % 2 == 0 ? 0 : 3));
  EXPECT_EQ(motion_notes(motion_stats(baked(walk, std::vector<std::uint32_t>(8, 120)))),
            (Lines{"Anim `walk` moves: 8 frames, 960ms, 6% of pixels changing per frame."}));
  // One cell of 400 changes, which is 0.25% and is printed with one decimal as 0.2%.
  const auto tiny = motion_stats(baked({filled(20, 20, 200), filled(20, 20, 201)}, {120, 120}));
  EXPECT_EQ(motion_notes(tiny),
            (Lines{"Anim `walk` changes only 0.2% of its pixels per frame — the motion is so small it will be invisible. "
                   "Move by whole pixels: `amount=2` on a tween, not 1."}));
  const PixelGrid c = filled(10, 10, 50, 0, 2);
  // The last frame is short, so the anim does not linger on every frame, although two of its three
  // frames are held for 600 ms.
  EXPECT_EQ(motion_notes(motion_stats(baked({a, b, c}, {600, 600, 100}))).size(), 1u);
  // The text quotes the shortest frame. The slideshow note stands alone: the `moves` summary is
  // not added when there is something to complain about.
  EXPECT_EQ(motion_notes(motion_stats(baked({a, b, c}, {501, 501, 501}))),
            (Lines{"Anim `walk` never shows a frame for less than 501ms — every frame lingers, so it plays like a "
                   "slideshow. Keep the long holds, but make the moving frames short: `step pose 120ms`, or `each "
                   "120ms`."}));
  EXPECT_EQ(motion_notes(motion_stats(baked({a, b, c}, {500, 500, 500}))).size(), 1u);
}

TEST(Motion, PingPongPlaySteps) {
  const PixelGrid a = filled(10, 10, 10), b = filled(10, 10, 10, 0, 1), c = filled(10, 10, 10, 0, 2);
  // Steps (0,1), (1,2), (2,1), (1,0): each changes 2 cells.
  const auto st = motion_stats(baked({a, b, c}, {100, 100, 100}, LoopMode::PingPong));
  EXPECT_FLOAT_EQ(st.mean_change, 0.02f);
  EXPECT_FLOAT_EQ(st.fps, 10.0f);
  EXPECT_EQ(st.min_frame_ms, 100u);
}

// The sprite is written without a size, so the rows themselves set the grid's width and height.
// Issues from the parser are not looked at here; rows must use keys of the chosen palette to be
// measured as written.
SpriteStats stats_of(const std::vector<std::string>& rows, const std::string& palette = "aurora") {
  std::string text = "kromet 1\npalette " + palette + "\nsprite s\n";
  for (const auto& r : rows) text += r + "\n";
  const auto p = testing::parse_only(text);
  return sprite_stats("s", p.doc.sprites.at(0).grid, p.doc);
}

std::vector<std::string> square(int size, int cells, char key = 'G') {
  std::vector<std::string> rows(size, std::string(size, '.'));
  // Fills row by row from the top left, so `cells` may be at most `size * size`. With size 16, 20
  // cells make one full row and four cells of the next.
  for (int i = 0; i < cells; ++i) rows[i / size][i % size] = key;
  return rows;
}

TEST(SpriteNotes, Thresholds) {
  const auto tiny = stats_of({"G...", "....", "....", "...."});
  EXPECT_TRUE(tiny.tiny);
  // One cell of 16 is 6.25%. That would be too sparse on a larger sprite, but a tiny one is spared
  // the notes on fill, single colour and outline.
  EXPECT_EQ(sprite_notes(tiny), (Lines{"`s` is structurally sound: 6% filled, 1 colors, 0 shaded, one connected shape."}));
  // 20 of 256 cells (7.8%) read as 8% and are too sparse; 21 are not.
  const auto sparse = sprite_notes(stats_of(square(16, 20)));
  EXPECT_EQ(sparse.at(0),
            "`s` is only 8% filled — far too sparse to read as a shape. Aim for 25–60% on a character sprite. Make the "
            "body bigger and solid.");
  const auto fine = sprite_notes(stats_of(square(16, 21)));
  EXPECT_FALSE(fine.at(0).starts_with("`s` is only"));
  // One colour, 40% fill, not the darkest: single colour and no outline.
  EXPECT_EQ(sprite_notes(stats_of(square(16, 103))),
            (Lines{"`s` uses a single flat color, so it is a silhouette. Add a dark outline and a lighter highlight. In "
                   "this palette lowercase is the shade and uppercase is the bright version of the same color, so `g` "
                   "and `G` shade each other.",
                   "`s` has no dark outline, so it will bleed into the background. Trace the outside edge of the shape in "
                   "the darkest color (`k`)."}));
  // Five pieces, the largest 59% of the ink: broken, and no lone-pixel note.
  std::vector<std::string> pieces(8, std::string(8, '.'));
  // Rows 0 and 1 touch and form one piece of 8 + 5 = 13 cells. The rest are pieces of 3, 3, 2 and
  // 1, kept apart by blank rows and gaps, so the largest holds 13 of 22 cells, or 59%.
  pieces[0] = "kkkkkkkk";
  pieces[1] = "kkkkk...";
  pieces[3] = "kkk.kkk.";
  pieces[5] = "kk...k..";
  const auto broken = stats_of(pieces);
  EXPECT_EQ(broken.pieces, 5u);
  EXPECT_LT(broken.largest_share, 0.6f);
  const auto notes = sprite_notes(broken);
  EXPECT_EQ(notes.back(),
            "`s` is broken into 5 disconnected pieces, and the biggest one is only 59% of the ink. This reads as "
            "scattered noise, not an object. Connect the body into one solid mass.");
  // A sprite without ink gets a single note; remarks on its fill, colours or outline are not piled
  // on top.
  EXPECT_EQ(sprite_notes(stats_of({"................"})).size(), 1u);
  EXPECT_EQ(sprite_notes(stats_of({"...."}))[0],
            "`s` is COMPLETELY EMPTY — every cell is `.` (transparent). Nothing was drawn. Redraw it with actual color "
            "keys.");
}

TEST(SpriteStatsTest, Measures) {
  const auto s = stats_of({"kkkkkk", "kRRRrk", "kRRRrk", "kRRRrk", "krrrrk", "kkkkkk"});
  EXPECT_EQ(s.colors, 3u);
  EXPECT_EQ(s.shaded, 2u);  // R and r shade each other; k has no drawn twin
  EXPECT_EQ(s.pieces, 1u);
  // Each of the four sides is one unbroken line of ink, and the border cells also make
  // `touches_edge` true.
  EXPECT_EQ(s.full_edges, 4u);
  EXPECT_TRUE(s.outlined);
  EXPECT_TRUE(s.touches_edge);
  EXPECT_FLOAT_EQ(s.black_fill, 0.0f);
  // In reading order the pieces would be 2, 2 and 3; the result is sorted with the largest first.
  // The two columns stay separate because the gap between them is blank.
  EXPECT_EQ(island_sizes(testing::parse_only("kromet 1\nsprite s\nk.k\nk.k\n...\nkkk\n").doc.sprites[0].grid),
            (std::vector<std::uint32_t>{3, 2, 2}));
  // A 512x512 drawing is measured without deep recursion.
  PixelGrid big = make_grid(512, 512, 0);
  EXPECT_EQ(island_sizes(big), (std::vector<std::uint32_t>{262144}));
}

TEST(Report, BudgetNoteComesLast) {
  // One declared anim more than the limit of 128. The limit stops the measuring of anims, while
  // the sprite is still measured.
  std::string text = "kromet 1\nsize 16x16\nsprite s 1x1\nk\n";
  for (int i = 0; i < 129; ++i) text += "anim a" + std::to_string(i) + "\nstep s\n";
  const auto doc = testing::parse_only(text).doc;
  const DocReport report = analyze_document(doc);
  EXPECT_EQ(report.sprites.size(), 1u);
  EXPECT_TRUE(report.anims.empty());
  const auto notes = report_notes(report);
  EXPECT_EQ(notes.back(),
            "The anims were not measured: this document declares 129 anims; the most one document may have is 128 — "
            "merge or delete anims until there are at most 128 — a whole character sheet (idle, walk, run, jump and hurt "
            "in four directions) is about 24");
  // The step `ghost` names no sprite, and one such step drops the whole anim. The anim declared
  // after it is measured as usual.
  const auto ok = testing::parse_only("kromet 1\nsize 4x4\nsprite s 1x1\nk\nanim a\nstep s\nstep ghost\nanim b\nstep s\n").doc;
  const DocReport r2 = analyze_document(ok);
  ASSERT_EQ(r2.anims.size(), 1u);  // `a` does not bake
  EXPECT_EQ(r2.anims[0].name, "b");
}

}  // namespace
}  // namespace kromet

namespace kromet {
namespace {

// Regression: measuring black cells on the first row stepped a row pointer
// one row above the grid (found by the fuzz target under UBSan).
TEST(SpriteStatsTest, BlackOnTheEdgeRowsStaysInsideTheGrid) {
  const auto s = stats_of({"kkk", "kRk", "kkk"});
  EXPECT_FLOAT_EQ(s.black_fill, 0.0f);
  // The single `k` is surrounded by drawn cells and gives 1.0, though it is just 1 of 15 cells:
  // the value is a share of the black cells, not of the drawing. Black on the border, as in the
  // ring above, does not count.
  EXPECT_FLOAT_EQ(stats_of({"RRRRR", "RRkRR", "RRRRR"}).black_fill, 1.0f);
}

}  // namespace
}  // namespace kromet
