// The document reader: text in, exact issues (code, line, column, severity,
// message) and the document out.
#include "helpers.hpp"
#include "kromet/grid.hpp"
#include "kromet/palette.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using testing::briefs;
using testing::parse_only;
using Lines = std::vector<std::string>;

// Feeds whole documents to the parser as text and checks both the issues it reports and the
// document it still builds. The table runs one text per case in strict or lenient mode and
// compares the full issue list in its short form. The separate tests cover what such a list cannot
// show: the wording of hints, the palette, grids and metadata that result, and the limits on
// oversized input. Many texts are deliberately incomplete, so issues about an inferred canvas or a
// lack of drawings turn up beside the one under test and are either expected or filtered out.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::string text;
  // In lenient mode many errors turn into warnings marked `+r`, for repaired; some, such as an
  // unsupported format number, stay errors.
  bool lenient;
  Lines expected;
};

class ParseIssues : public ::testing::TestWithParam<Case> {};

TEST_P(ParseIssues, GivesExactlyTheseIssues) {
  const Case& c = GetParam();
  // Compares the whole list, so an extra issue, a different order or a shifted position fails the
  // case. The short form reads code, line:column, severity, message.
  EXPECT_EQ(briefs(parse_only(c.text, c.lenient).issues), c.expected);
}

// A complete 2x2 sprite with an anim that uses it, appended to most cases so that the line under
// test is the sole source of issues. It goes at the end, which leaves the line numbers of the text
// before it unchanged.
const std::string kSprite = "sprite a 2x2\nkk\nkk\nanim idle\nstep a\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIssues,
    ::testing::Values(
        Case{"empty", "", false, {"E009 1:1 error the document is empty"}},
        Case{"only_comments", "\n  # a note\n\n", false, {"E009 1:1 error the document is empty"}},
        Case{"upper_header", "KROMET 1\n" + kSprite, false, {"E007 1:1 warning+r no `size` line; inferred 2x2 from the drawings"}},
        Case{"plus_version", "kromet +1\nsize 2x2\n" + kSprite, false, {}},
        Case{"no_version", "kromet\nsize 2x2\n" + kSprite, false, {"E002 1:1 error the header has no version number"}},
        Case{"no_version_lenient", "kromet 1.0\nsize 2x2\n" + kSprite, true,
             {"E002 1:1 warning+r the header has no version number"}},
        Case{"version_2", "kromet 2\nsize 2x2\n" + kSprite, true,
             {"E002 1:1 error this is kromet format 2, but this build speaks 1"}},
        Case{"prose_first", "Here is a drawing of an owl.\nsprite a 2x2\nkk\nkk\n", true,
             {"E010 0:0 error this is not a kromet document (first line must be `kromet 1`)"}},
        Case{"size_first_with_sprite_lenient", "size 2x2\n" + kSprite, true,
             {"E001 1:1 warning+r missing the `kromet 1` header line"}},
        Case{"size_first_no_sprite", "size 8x8\nanim idle\n", true,
             {"E001 1:1 error missing the `kromet 1` header line"}},
        Case{"size_zero", "kromet 1\nsize 0x4\n" + kSprite, false,
             {"E007 1:1 warning+r no `size` line; inferred 2x2 from the drawings", "E004 2:1 error `0x4` has a side of zero"}},
        Case{"size_big", "kromet 1\nsize 600x600\nsize 2x2\n" + kSprite, false,
             {"E004 2:1 error `600x600` is bigger than the largest canvas, 512x512"}},
        Case{"size_word", "kromet 1\nsize big\nsize 2x2\n" + kSprite, false, {"E004 2:1 error `big` is not a canvas size"}},
        Case{"size_missing_word", "kromet 1\nsize\nsize 2x2\n" + kSprite, false, {"E004 2:1 error `` is not a canvas size"}},
        Case{"size_star", "kromet 1\nsize 16*16\nsize 2x2\n" + kSprite, false, {"E004 2:1 error `16*16` is not a canvas size"}},
        Case{"zero_before_too_large", "kromet 1\nsize 0x999999999999999999999999999999\nsize 2x2\n" + kSprite, false,
             {"E004 2:1 error `0x999999999999999999999999999999` has a side of zero"}},
        Case{"palette_unknown", "kromet 1\nsize 2x2\npalette neon\n" + kSprite, false,
             {"E005 3:1 error no builtin palette named 'neon'"}},
        Case{"palette_empty", "kromet 1\nsize 2x2\npalette\n" + kSprite, false,
             {"E006 3:1 error the palette has no colors in it"}},
        Case{"palette_bad_rows", "kromet 1\nsize 2x2\npalette\nRR #ff4d6a red\nk #000\n" + kSprite, false,
             {"E006 4:1 error `RR #ff4d6a red` is not a palette entry"}},
        Case{"step_outside", "kromet 1\nsize 2x2\nstep a\n" + kSprite, false, {"E003 3:1 error `step` outside any anim"}},
        Case{"unknown_line_lenient", "kromet 1\nsize 2x2\nHope you like it!\n" + kSprite, true,
             {"E003 3:1 warning+r don't know what to do with `Hope you like it!`"}},
        Case{"six_unknown_lenient", "kromet 1\nsize 2x2\none\ntwo\nthree\nfour\nfive\nsix\n" + kSprite, true,
             {"E003 3:1 warning+r don't know what to do with `one`", "E003 4:1 warning+r don't know what to do with `two`",
              "E003 5:1 warning+r don't know what to do with `three`", "E003 6:1 warning+r don't know what to do with `four`",
              "E003 7:1 warning+r don't know what to do with `five`",
              "E003 8:1 warning+r …and 1 more line(s) that are not part of the document (lines 8 to 8), not quoted"}},
        Case{"six_unknown_in_palette", "kromet 1\nsize 2x2\npalette\nk #000000 black\nx1\nx2\nx3\nx4\nx5\nx6\nx7\n" + kSprite,
             true,
             {"E006 5:1 error `x1` is not a palette entry", "E006 6:1 error `x2` is not a palette entry",
              "E006 7:1 error `x3` is not a palette entry", "E006 8:1 error `x4` is not a palette entry",
              "E006 9:1 error `x5` is not a palette entry",
              "E003 10:1 error …and 2 more line(s) that are not part of the document (lines 10 to 11), not quoted"}},
        Case{"no_sprites_no_anims", "kromet 1\nsize 2x2\n", false,
             {"E009 1:1 error this document defines no sprites and no anims"}},
        Case{"row_problems_strict", "kromet 1\nsize 4x2\nsprite a\nkk\nkkkkkk\nanim i\nstep a\n", false,
             {"E101 4:1 error this row has 2 cells, but the sprite is 4 wide",
              "E102 5:1 error this row has 6 cells, but the sprite is 4 wide"}},
        Case{"spaces_in_row", "kromet 1\nsize 4x2\nsprite a\nkk..\nk k.\nanim i\nstep a\n", true,
             {"E106 5:1 warning+r this row uses spaces for empty pixels"}},
        Case{"unknown_key", "kromet 1\nsize 4x2\nsprite a\nkkQk\nkkkk\nanim i\nstep a\n", false,
             {"E105 4:3+1 error unknown color key `Q` at column 3"}},
        Case{"rows_missing_blank_ends", "kromet 1\nsize 2x3\nsprite a\nkk\n\nkk\nanim i\nstep a\n", true,
             {"E103 4:1 warning+r sprite `a` is 3 rows tall but only 1 row(s) were drawn",
              "E003 6:1 warning+r don't know what to do with `kk`"}},
        Case{"rows_surplus", "kromet 1\nsize 2x2\nsprite a\nkk\nkk\nkk\nanim i\nstep a\n", true,
             {"E104 6:1 warning+r sprite `a` is 2 rows tall but 3 row(s) were drawn"}},
        Case{"sprite_no_name", "kromet 1\nsize 2x2\nsprite\n" + kSprite, false, {"E209 3:1 error this sprite has no name"}},
        Case{"sprite_bad_name", "kromet 1\nsize 2x2\nsprite 9lives\nkk\nkk\nanim i\nstep 9lives\n", false,
             {"E209 3:1 error `9lives` is not a usable sprite name"}},
        Case{"sprite_bad_size", "kromet 1\nsprite a 0x2\nkk\nkk\nanim i\nstep a\n", false,
             {"E004 2:1 error `0x2` has a side of zero"}},
        Case{"draw_off_canvas", "kromet 1\nsize 8x8\ndraw d 8x8\nrect 20,20 2x2 k\nanim i\nstep d\n", false,
             {"W307 4:1 warning this `rect` drew nothing"}},
        Case{"draw_missing_base", "kromet 1\nsize 16x16\ndraw pose 16x16 from idle\n", false,
             {"E103 3:1 error `pose` has no shapes under it",
              "E202 3:1 error `pose` starts from `idle`, which is not drawn above it"}},
        Case{"draw_from_last", "kromet 1\nsize 4x4\ndraw d from\ndot 1,1 k\n", false,
             {"E202 3:1 error `from` names no sprite"}},
        Case{"draw_word", "kromet 1\nsize 4x4\ndraw d big\ndot 1,1 k\n", false,
             {"E205 3:1 error don't know what `big` means on a `draw` line"}},
        Case{"draw_not_a_shape", "kromet 1\nsize 4x4\ndraw d\ndot 1,1 k\nsquare 1,1\n", false,
             {"E205 5:1 error `square 1,1` is not a shape"}},
        Case{"draw_no_name", "kromet 1\nsize 4x4\ndraw\nanim i\n", false, {"E209 3:1 error this drawing has no name"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Hints are table data; these are the ones the tables above do not show.
TEST(ParseHints, AreWordForWord) {
  // The hint of the first issue that is not the closing E007 or E009.
  auto hint_of = [](std::string_view text, bool lenient = false) {
    for (const auto& i : parse_only(text, lenient).issues) {
      // These short texts often lack a size line, a sprite or an anim; without this filter the
      // hint about that could be returned instead of the one wanted.
      if (i.kind != IssueKind::E007 && i.kind != IssueKind::E009 && i.hint) return *i.hint;
    }
    // An empty string means that no issue carried a hint, which fails each of the comparisons
    // below.
    return std::string();
  };
  EXPECT_EQ(hint_of("kromet 1\nsize big\n"), "write it as `size 16x16` — width, the letter x, height");
  EXPECT_EQ(hint_of("kromet 1\nsprite owl 0x3\n"), "both sides must be at least 1, e.g. `sprite owl 16x16`");
  EXPECT_EQ(hint_of("kromet 1\ndraw owl 999x1\ndot 1,1 k\n"),
            "use at most 512 on each side — pixel art reads best at 16x16 to 64x64, e.g. `draw owl 32x32`");
  EXPECT_EQ(hint_of("kromet 1\npalette neon\n"),
            "use one of: aurora, pico8, sweetie, gameboy, grays — or declare colors inline with a bare `palette` line "
            "followed by `<key> #rrggbb <name>` rows");
  EXPECT_EQ(hint_of("kromet 1\nsize 2x2\nzzz\n", true),
            "lines start with one of: kromet, size, palette, meta, sprite, draw, anim, step, tween — and the reply "
            "should contain nothing but the document");
  // No key or colour name in this palette resembles `Q`, so the hint lists the valid keys. The
  // next case has close matches and offers those instead.
  EXPECT_EQ(hint_of("kromet 1\nsize 4x2\nsprite a\nkkQk\nkkkk\n"),
            "`Q` is not in the `aurora` palette. Valid keys: kKwWrRoOyYgGcCbBmMnNsSpPjJlLaAvV (and `.` for "
            "transparent). Remember: lowercase is the shade, uppercase is the bright version of the same color.");
  EXPECT_EQ(hint_of("kromet 1\nsize 4x2\npalette pico8\nsprite a\nkkbk\nkkkk\n"),
            "`b` is not in the `pico8` palette — did you mean `B` (blue) or `k` (black)? Remember: lowercase is the "
            "shade, uppercase is the bright version of the same color.");
  // The sprite takes the 2x3 canvas size and one row is drawn: two rows are wanting, or the height
  // should be 1.
  EXPECT_EQ(hint_of("kromet 1\nsize 2x3\nsprite a\nkk\n"),
            "add 2 more row(s) of exactly 2 characters each, or change the sprite's declared height to 1");
  EXPECT_EQ(hint_of("kromet 1\nsize 2x2\nsprite a\nkk\nkk\nkk\n"), "delete the last 1 row(s), or declare the sprite as 2x3");
  // The long run of spaces inside this text is compared too, so reformatting the literal breaks
  // the test. The same holds for the hint after it.
  EXPECT_EQ(hint_of("kromet 1\nsize 16x16\ndraw pose 16x16 from idle\ndot 1,1 k\n"),
            "a pose starts from a finished drawing: put that `sprite` or `draw`                                  "
            "block before this one, and spell its name the same");
  // The last valid coordinate is one less than the side, so an 8x8 canvas runs from 0 to 7.
  EXPECT_EQ(hint_of("kromet 1\nsize 8x8\ndraw d 8x8\nrect 20,20 2x2 k\n"),
            "it is off the 8x8 canvas, hidden by its own `on`, or the same color                          as what is "
            "already there: x runs 0 to 7 and y runs 0 to 7");
}

TEST(ParseDocument, ReadsTheSampleDocument) {
  // Indented lines are read like any others, and none of them raises an issue.
  const auto p = parse_only(
      "kromet 1\nsize 8x4\npalette\n  k #0b0a12 black\n  R #ff4d6a red\nsprite dot 8x4\n  ........\n  ...RR...\n"
      "  ..RkkR..\n  ........\ndraw big 16x16 from dot\n  circle 8,8 4 R\nanim idle loop\n  step dot 200ms\n"
      "  step big 200ms\n");
  EXPECT_TRUE(p.issues.empty());
  ASSERT_EQ(p.doc.sprites.size(), 2u);
  // Colours listed under a bare `palette` line form a palette of this name.
  EXPECT_EQ(p.doc.palette.name, "custom");
  EXPECT_EQ(p.doc.sprites[1].grid.width, 16);
  EXPECT_EQ(grid_rows_text(p.doc.sprites[0].grid, p.doc.palette)[2], "..RkkR..");
  // The pose keeps the base's drawing at its top-left corner.
  EXPECT_EQ(grid_rows_text(p.doc.sprites[1].grid, p.doc.palette)[2], "..RkkR..........");
  ASSERT_EQ(p.doc.anims.size(), 1u);
  EXPECT_EQ(p.doc.anims[0].entries.size(), 2u);
}

TEST(ParseDocument, KeepsWhatItCanAndDefaults) {
  // These defaults also show through when a document leaves its palette or size out.
  const auto fresh = new_document();
  EXPECT_EQ(fresh.palette.name, "aurora");
  EXPECT_EQ(fresh.width, 16);
  EXPECT_EQ(fresh.height, 16);
  EXPECT_EQ(fresh.version, 1u);

  // Without a header the reader gives up at once: the valid sprite below the prose is not loaded,
  // and the default palette remains.
  const auto prose = parse_only("An owl.\nsprite a 2x2\nkk\nkk\n");
  EXPECT_TRUE(prose.doc.sprites.empty());
  EXPECT_EQ(prose.doc.palette.name, "aurora");

  // Meta: the later value wins, quotes are removed, keys in byte order.
  const auto meta = parse_only("kromet 1\nmeta title \"Owl\"\nmeta b 1\nmeta Z 'z'\nmeta title \"My Owl\"\nmeta alone\n");
  // The five `meta` lines with a value leave three keys, since `title` is given twice; `meta
  // alone` has no value and is not stored. `Z` sorts before `b` because capitals have lower byte
  // values.
  ASSERT_EQ(meta.doc.meta.size(), 3u);
  EXPECT_EQ(meta.doc.meta.begin()->first, "Z");
  EXPECT_EQ(meta.doc.meta.at("title"), "My Owl");
  EXPECT_EQ(meta.doc.meta.at("Z"), "z");

  // A colour line under a builtin replaces in place; a new key is appended.
  const auto pal = parse_only("kromet 1\npalette pico8\nR #f00 red\nz #123456 zed\n");
  // The 16 builtin colours plus `z` make 17. `R` stays at index 8, so cells that refer to colours
  // by index keep their meaning.
  EXPECT_EQ(pal.doc.palette.colors.size(), 17u);
  EXPECT_EQ(pal.doc.palette.colors[8].key, U'R');
  EXPECT_EQ(pal.doc.palette.colors[8].r, 255);
  EXPECT_EQ(pal.doc.palette.colors[8].g, 0);
  EXPECT_EQ(pal.doc.palette.colors[16].name, "zed");

  // "R ff4d6a" names the colour R; a trailing comment is not part of the name.
  const auto named = parse_only("kromet 1\npalette\nR ff4d6a\nk #000 black # deep\n");
  EXPECT_EQ(named.doc.palette.colors[0].name, "R");
  EXPECT_EQ(named.doc.palette.colors[1].name, "black");

  // Aliases of builtin names.
  for (const char* name : {"Greys", "GB", "pico-8"}) {
    // A name that was not recognised would add an E005 to the count.
    const auto p = parse_only(std::string("kromet 1\npalette ") + name + "\n");
    EXPECT_EQ(p.issues.size(), 1u) << name;  // only "no sprites and no anims"
  }
}

TEST(ParseDocument, SizesRowsAndKeywordRows) {
  // "Size" is a row in a 4-wide sprite whose palette has S, i, z and e.
  const std::string pal = "kromet 1\npalette\nS #111111 s\ni #222222 i\nz #333333 z\ne #444444 e\n";
  // The word matches the keyword `size` without regard to case, but a line of the sprite's exact
  // width made of palette keys is taken as a row.
  const auto four = parse_only(pal + "sprite a 4x2\nSize\nSize\nanim i\nstep a\n");
  EXPECT_TRUE(four.issues.size() == 1 && four.issues[0].kind == IssueKind::E007) << testing::join(briefs(four.issues));
  // The first cell of the second row is `S`, palette index 0, so the second `Size` was read as a
  // row as well.
  EXPECT_EQ(four.doc.sprites[0].grid.at(0, 1), 0);
  // In a 5-wide sprite it ends the rows and is read as a size line.
  const auto five = parse_only(pal + "sprite a 5x2\nSize\n");
  EXPECT_EQ(briefs(five.issues), (Lines{"E007 1:1 warning+r no `size` line; inferred 5x2 from the drawings",
                                         "E004 8:1 error `` is not a canvas size",
                                         "E103 8:1 error sprite `a` is 2 rows tall but only 0 row(s) were drawn"}));

  // Free rows: the widest row and the row count decide.
  const auto free_rows = parse_only("kromet 1\nsprite a\nkkk\nk\n\nanim i\nstep a\n");
  EXPECT_EQ(free_rows.doc.sprites[0].grid.width, 3);
  EXPECT_EQ(free_rows.doc.sprites[0].grid.height, 2);
  EXPECT_EQ(free_rows.doc.width, 3);

  // A free-rows sprite with a row of 600 characters is cut to 512.
  const auto wide = parse_only("kromet 1\nsprite a\n" + std::string(600, 'k') + "\n");
  // A hard stop, because the checks below index the first issue.
  ASSERT_FALSE(wide.issues.empty());
  // The message gives the drawn size of 600x1, while the grid that is kept has been cut to the
  // limit.
  EXPECT_EQ(wide.issues[0].message, "sprite `a` is drawn 600 pixels wide and 1 tall, but a sprite is at most 512x512");
  EXPECT_EQ(*wide.issues[0].hint,
            "cut every row to at most 512 characters (the widest has 600) — pixel art reads best at 16x16 to 64x64; "
            "then declare it with `size WxH` after the header");
  EXPECT_EQ(wide.doc.sprites[0].grid.width, 512);
  EXPECT_EQ(wide.doc.width, 16);  // the first sprite has an E004: no inference

  // A sprite with no size and no rows is 0 x 0, and so is the inferred canvas.
  const auto empty = parse_only("kromet 1\nsprite a\nanim i\nstep a\n");
  EXPECT_EQ(empty.doc.sprites[0].grid.width, 0);
  EXPECT_EQ(empty.doc.width, 0);
  EXPECT_EQ(briefs(empty.issues), (Lines{"E007 1:1 warning+r no `size` line; inferred 0x0 from the drawings"}));
}

TEST(ParseDocument, PixelTotalDropsTheSixtyFifthFullSprite) {
  // Each sprite takes the canvas size of 262,144 pixels. Sixty-four of them make exactly
  // 16,777,216, which is still allowed, and the next one exceeds it.
  std::string text = "kromet 1\nsize 512x512\n";
  for (int i = 0; i < 65; ++i) text += "sprite s" + std::to_string(i) + "\n\n";
  const auto p = parse_only(text);
  EXPECT_EQ(p.doc.sprites.size(), 64u);
  std::vector<std::string> e011;
  for (const auto& i : p.issues) {
    // The undrawn sprites may raise issues of their own, so just the limit is compared.
    if (i.kind == IssueKind::E011) e011.push_back(testing::brief(i));
  }
  EXPECT_EQ(e011, (Lines{"E011 131:1 error the drawings here add up to more than 16,777,216 pixels, so 1 sprite(s) "
                         "from `s64` on were not loaded"}));
}

TEST(ParseDocument, ShapeLinesAreCountedAndCapped) {
  std::string text = "kromet 1\nsize 8x8\ndraw d 8x8\n";
  for (int i = 0; i < 402; ++i) text += "dot " + std::to_string(i % 8) + "," + std::to_string(i / 8 % 8) + " k\n";
  text += "anim i\nstep d\n";
  const auto p = parse_only(text);
  std::vector<std::string> kinds;
  for (const auto& i : p.issues) {
    // The dots cover all 64 cells and then start again at 0,0 in the same colour. A dot that
    // changes nothing gives a W307, which is left out here.
    if (i.kind != IssueKind::W307) kinds.push_back(testing::brief(i));
  }
  EXPECT_EQ(kinds, (Lines{"E011 404:1 error `d` has more than 400 shape lines; the rest were not drawn"}));
  // The spaces in the middle of this hint belong to the expected text as well.
  EXPECT_EQ(*std::find_if(p.issues.begin(), p.issues.end(), [](auto& i) { return i.kind == IssueKind::E011; })->hint,
            "a drawing is a few dozen shapes: delete lines, or split the subject                              into "
            "two sprites");
}

TEST(ParseDocument, UnknownKeysInOneSpriteAreBounded) {
  // A hostile 512x512 sprite of unknown keys gives 64 quoted issues and one
  // summary, not 262,144 issues with a hint each.
  std::string text = "kromet 1\nsize 512x512\nsprite a\n";
  for (int r = 0; r < 512; ++r) text += std::string(512, 'Q') + "\n";
  const auto p = parse_only(text);
  std::size_t e105 = 0;
  for (const auto& i : p.issues) e105 += i.kind == IssueKind::E105;
  // The 64 quoted keys and the summary share one code, hence 65. The summary accounts for the
  // remaining 262,144 - 64 = 262,080.
  EXPECT_EQ(e105, 65u);
  // Used just for the failure text below; the summary itself is searched for among all issues,
  // wherever it stands.
  const auto last = std::find_if(p.issues.rbegin(), p.issues.rend(), [](auto& i) { return i.kind == IssueKind::E105; });
  bool found = false;
  for (const auto& i : p.issues) {
    // A prefix is enough here, so the summary may go on after `not quoted`.
    if (i.message.starts_with("…and 262080 more unknown color key(s) in sprite `a` (lines 4 to 515), not quoted")) found = true;
  }
  EXPECT_TRUE(found) << last->message;
}

}  // namespace
}  // namespace kromet
