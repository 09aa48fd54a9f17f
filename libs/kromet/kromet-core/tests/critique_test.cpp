// The critique: one tiny document per finding, with exact texts.
#include "helpers.hpp"
#include "kromet/critique.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using Lines = std::vector<std::string>;

// Reads the document with the parser alone, then runs only the critique.
std::vector<DocIssue> critique(const std::string& body) {
  const auto p = testing::parse_only("kromet 1\nsize 16x16\n" + body);
  std::vector<DocIssue> issues;
  // The findings are appended to a separate list and the parser's own issues in `p.issues` are
  // left out, so a body that also trips the parser shows critique findings alone here.
  critique_document(p.doc, issues);
  return issues;
}
Lines briefs_of(const std::string& body) { return testing::briefs(critique(body)); }

TEST(Critique, MissingSpritesAndTheirHints) {
  // A missing sprite is reported once per step that places it, at that step's line, not once per
  // name.
  const auto none = critique("anim a\nstep body\nstep body\n");
  EXPECT_EQ(testing::briefs(none), (Lines{"E202 4:1 error anim `a` places a sprite called `body`, which was never drawn",
                                          "E202 5:1 error anim `a` places a sprite called `body`, which was never drawn"}));
  EXPECT_EQ(*none[0].hint, "this document has no sprites at all — draw one with `sprite <name> 16x16`");

  const auto typo = critique("sprite head 1x1\nk\nsprite body 1x1\nk\nsprite tail 1x1\nk\nanim a\nstep bdy\nstep head\nstep tail\n");
  ASSERT_EQ(typo.size(), 2u);  // the E202 and W302 for body
  EXPECT_EQ(*typo[0].hint, "did you mean `body`? the sprites in this document are: head, body, tail");

  // Two sprites at distance 1: the earlier one is suggested.
  const auto tie = critique("sprite abcd 1x1\nk\nsprite abce 1x1\nk\nanim a\nstep abcf\nstep abcd\nstep abce\n");
  // `abcf` is one replaced letter away from both names, so document order alone decides between
  // them.
  EXPECT_EQ(*tie[0].hint, "did you mean `abcd`? the sprites in this document are: abcd, abce");

  // Thresholds: 9 bytes reach 3, 12 bytes reach 4, 4 bytes still reach 2.
  auto suggests = [](const std::string& sprite, const std::string& ref) {
    // The real sprite is stepped too, so it is not unused, and the first issue is the missing
    // reference. A suggestion and the bare list are told apart by how the hint starts.
    const auto issues = critique("sprite " + sprite + " 1x1\nk\nanim a\nstep " + ref + "\nstep " + sprite + "\n");
    return issues.at(0).hint->starts_with("did you mean");
  };
  // Each pair sits on the two sides of a limit. Against `abcdefghi`, three replaced letters are
  // still suggested and four are not.
  EXPECT_TRUE(suggests("abcdefghi", "abcdefxxx"));
  EXPECT_FALSE(suggests("abcdefghi", "abcdexxxx"));
  EXPECT_TRUE(suggests("abcdefghijkl", "abcdefghxxxx"));
  EXPECT_FALSE(suggests("abcdefghijkl", "abcdefgxxxxx"));
  // Two of four letters may differ, although that is half the name; three may not.
  EXPECT_TRUE(suggests("abcd", "abxx"));
  EXPECT_FALSE(suggests("abcd", "axxx"));

  // The 33rd distinct missing name gets the bare list.
  std::string many = "sprite s 1x1\nk\nanim a\nstep s\n";
  // These are 26 small and 7 capital letters, 33 in total. Each makes a name like `sa`, one edit
  // from `s`, so distance never rules a suggestion out and the count of missing names is what
  // stops it.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFG";
  for (char c : letters) many += std::string("step s") + c + "\n";
  const auto issues = critique(many);
  // Index 31 is the 32nd missing name, the last with a suggestion; index 32 is the 33rd.
  EXPECT_EQ(*issues[31].hint, "did you mean `s`? the sprites in this document are: s");
  EXPECT_EQ(*issues[32].hint, "the sprites in this document are: s");
}

TEST(Critique, NamesFramesAndPlacements) {
  EXPECT_EQ(briefs_of("sprite a 1x1\nk\nsprite a 1x1\nk\n"),
            (Lines{"E201 5:1 error there are two sprites called `a`", "W308 0:0 warning this document has drawings but no animation",
                   "W302 3:1 warning sprite `a` is never used by any anim", "W302 5:1 warning sprite `a` is never used by any anim"}));
  // A bob tween of a 1x1 sprite leaves the canvas on the frames it rises.
  EXPECT_EQ(briefs_of("sprite s 1x1\nk\nanim a\ntween s bob amount=1 frames=4\n"),
            (Lines{"W307 6:1 warning `s@0,-1` lands completely outside the 16x16 canvas"}));
  PixelDocument zero = testing::parse_only("kromet 1\nsize 16x16\nsprite s 1x1\nk\nanim a\ntween s bob\n").doc;
  // The frame count is set on the parsed document, so the critique meets zero whatever the parser
  // would do with such a text. The anim still holds one entry, yet is reported as having no steps:
  // frames count, not entries.
  std::get<Tween>(zero.anims[0].entries[0]).frames = 0;
  std::vector<DocIssue> z;
  critique_document(zero, z);
  EXPECT_EQ(testing::briefs(z), (Lines{"E203 5:1 error anim `a` has no steps"}));
  EXPECT_EQ(briefs_of("sprite s 1x1\nk\nanim a\nanim a\nstep s\n"),
            (Lines{"E201 6:1 error there are two anims called `a`", "E203 5:1 error anim `a` has no steps"}));
  // When the whole anim is one picture, the advice stands alone, without a further warning about
  // the equal pair.
  EXPECT_EQ(briefs_of("sprite s 1x1\nk\nanim a\nstep s\nstep s\n"),
            (Lines{"A407 5:1 advice every frame of anim `a` is identical — it will look frozen"}));
  // Frames run a, b, b, c, c and are numbered from 1. Frames 4 and 5 are equal too, but just the
  // first equal pair is reported.
  EXPECT_EQ(briefs_of("sprite a 1x1\nk\nsprite b 1x1\nR\nsprite c 1x1\nW\nanim x\nstep a\nstep b\nstep b\nstep c\nstep c\n"),
            (Lines{"W304 9:1 warning frames 2 and 3 of anim `x` are pixel-identical"}));
  // The same b, b pair brings no finding once the anim also has a tween.
  EXPECT_EQ(briefs_of("sprite a 1x1\nk\nsprite b 1x1\nR\nanim x\nstep a\nstep b\nstep b\ntween a wiggle\n"), (Lines{}));
  // Placements: shown at dx = W - 1, outside at dx = W.
  const auto off = critique("sprite s 16x16\n" + std::string("kkkkkkkkkkkkkkkk\n") + "\nanim a\nstep s@15,0\nstep s@16,0\n");
  std::vector<DocIssue> w307;
  for (const auto& i : off) {
    // The sprite declares 16 rows but the text gives one, so the test picks out the placement
    // warnings and leaves other findings alone.
    if (i.kind == IssueKind::W307) w307.push_back(i);
  }
  ASSERT_EQ(w307.size(), 1u);
  EXPECT_EQ(w307[0].message, "`s@16,0` lands completely outside the 16x16 canvas");
  // The limits keep one column or row in view: 1 - 16 = -15 at the low end and 16 - 1 = 15 at the
  // high end.
  EXPECT_EQ(*w307[0].hint, "the offset must keep some of the sprite on screen — x between -15 and 15, y between -15 and 15");
  // A quarter turn swaps the sides before the test.
  const auto turned = critique("sprite t 4x10\n" + std::string(10 * 0, 'k') + "kkkk\nkkkk\nkkkk\nkkkk\nkkkk\nkkkk\nkkkk\nkkkk\nkkkk\nkkkk\n"
                               "anim a\nstep t@0,-3[rot=90]\nstep t@0,-4[rot=90]\n");
  std::vector<std::string> turned_hints;
  for (const auto& i : turned) {
    if (i.kind == IssueKind::W307) turned_hints.push_back(*i.hint);
  }
  // Turned by 90 degrees, the 4x10 sprite is 10 wide and 4 tall. The lowest x is 1 - 10 = -9 and
  // the lowest y is 1 - 4 = -3, so the step at -3 passes and the step at -4 gives this single
  // hint.
  EXPECT_EQ(turned_hints, (Lines{"the offset must keep some of the sprite on screen — x between -9 and 15, y between -3 and 15"}));
}

TEST(Critique, SpritesAndColours) {
  EXPECT_EQ(briefs_of("sprite e 2x2\n..\n..\nanim a\nstep e\n"),
            (Lines{"W301 3:1 warning sprite `e` is entirely transparent — nothing was drawn"}));
  // A one-color sprite of 5x7, 35 pixels, is let through; the 6x6 one below, 36 pixels, is called
  // a silhouette.
  std::string five_by_seven = "sprite f 5x7\n";
  for (int i = 0; i < 7; ++i) five_by_seven += "..k..\n";
  EXPECT_EQ(briefs_of(five_by_seven + "anim a\nstep f\n"), (Lines{}));
  std::string six = "sprite f 6x6\n";
  for (int i = 0; i < 6; ++i) six += "..k...\n";
  EXPECT_EQ(briefs_of(six + "anim a\nstep f\n"),
            (Lines{"W306 3:1 warning sprite `f` uses only one color (`k`) — it will read as a silhouette"}));
  // The left column and the bottom row are fully drawn. The top row has two drawn pixels and the
  // right column one, so the count is 2. The second color keeps the one-color warning away.
  std::string edges = "sprite f 6x6\n";
  for (int i = 0; i < 5; ++i) edges += "kR....\n";
  edges += "kkkkkR\n";
  EXPECT_EQ(briefs_of(edges + "anim a\nstep f\n"),
            (Lines{"W305 3:1 warning sprite `f` has 2 solid edges running off the canvas — it is cut off"}));
  EXPECT_EQ(briefs_of("palette\nk #000000 black\nR #ff0000 red\nW #ffffff white\nsprite s 1x2\nk\nR\nanim a\nstep s\n"),
            (Lines{"W303 0:0 warning color `W` (white) is declared but never used"}));
  // A palette taken by name brings no unused-color warnings, unlike the colors declared one by one
  // above.
  EXPECT_EQ(briefs_of("palette pico8\nsprite s 1x1\nk\nanim a\nstep s\n"), (Lines{}));
  // The 45 letters are cut to 40 with an ellipsis after them. The duplicate error comes ahead of
  // the other findings, so it is at index 0.
  const std::string long_name(45, 'n');
  const auto clipped = critique("sprite " + long_name + " 1x1\nk\nsprite " + long_name + " 1x1\nk\n");
  EXPECT_EQ(clipped[0].message, "there are two sprites called `" + std::string(40, 'n') + "…`");
}

TEST(Critique, OverBudgetDocumentsAreNotBaked) {
  std::string text = "sprite s 1x1\nk\n";
  // Two equal steps per anim would normally earn A407, as in the frozen-anim case above. Its
  // absence below shows that the frames were not compared once the document was over the limit.
  for (int i = 0; i < 129; ++i) text += "anim a" + std::to_string(i) + "\nstep s\nstep s\n";
  // This brings the total to 129 + 1 = 130, and it lets the test see that the check for empty
  // anims still runs.
  text += "anim empty\n";
  const auto issues = critique(text);
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0].message, "this document declares 130 anims; the most one document may have is 128");
  for (const auto& i : issues) EXPECT_NE(i.kind, IssueKind::A407);
  EXPECT_EQ(issues.back().message, "anim `empty` has no steps");
}

}  // namespace
}  // namespace kromet
