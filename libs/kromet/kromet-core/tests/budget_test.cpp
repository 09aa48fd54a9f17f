// The animation budget: limits, the heaviest anim, and the refusal texts.
#include "helpers.hpp"
#include "kromet/budget.hpp"
#include "kromet/text.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

// The line number matters only to tests that check where an issue points; the others leave it at
// 0.
Anim anim_of(std::string name, std::vector<AnimEntry> entries, std::uint32_t line = 0) {
  Anim a;
  a.name = std::move(name);
  a.entries = std::move(entries);
  a.pos = line_pos(line);
  return a;
}
Tween tween_of(std::uint32_t frames) {
  Tween t;
  t.sprite = "s";
  t.frames = frames;
  return t;
}
// The named sprite need not exist in the document, since the budget counts a step's cost even when
// nobody drew its sprite.
Step step_of(std::string sprite = "s") {
  Step s;
  s.placements.push_back(Placement{std::move(sprite), {}, 0, 0, {}});
  return s;
}

// An empty document costs nothing, and 128 anims still pass. The 129th is refused although it has
// no entries, which shows that anims are counted apart from frames. The issue points at the anim
// that went over.
TEST(Budget, PassesWithinTheLimits) {
  PixelDocument doc = new_document();
  EXPECT_EQ(std::get<BudgetTotals>(check_budget(doc)), (BudgetTotals{0, 0, 0}));
  for (int i = 0; i < 128; ++i) doc.anims.push_back(anim_of("a" + std::to_string(i), {step_of()}, i + 1));
  const auto totals = std::get<BudgetTotals>(check_budget(doc));
  EXPECT_EQ(totals.anims, 128u);
  EXPECT_EQ(totals.frames, 128u);
  doc.anims.push_back(anim_of("last", {}, 129));
  const DocIssue issue = std::get<DocIssue>(check_budget(doc));
  EXPECT_EQ(testing::brief(issue), "E011 129:1 error this document declares 129 anims; the most one document may have is 128");
  EXPECT_EQ(*issue.hint,
            "merge or delete anims until there are at most 128 — a whole character sheet (idle, walk, run, jump and "
            "hurt in four directions) is about 24");
}

TEST(Budget, FramesAtTheBoundary) {
  PixelDocument doc = new_document();
  // The tiny canvas keeps the pixel work low, so the frame limit is the one reached.
  doc.width = doc.height = 1;
  std::vector<AnimEntry> entries;
  for (int i = 0; i < 64; ++i) entries.push_back(tween_of(256));
  doc.anims.push_back(anim_of("big", entries, 3));
  EXPECT_EQ(std::get<BudgetTotals>(check_budget(doc)).frames, 16384u);
  doc.anims.push_back(anim_of("one", {step_of()}, 9));
  const DocIssue issue = std::get<DocIssue>(check_budget(doc));
  EXPECT_EQ(issue.message, "the anims here add up to 16,385 frames; the most a document may bake is 16,384");
  EXPECT_EQ(*issue.hint,
            "cut frames until they total at most 16,384 — `big` alone has 16,384; a tween reads fine at `frames=8`, "
            "and a still pose needs one `step`, not a hundred");
  EXPECT_EQ(issue.pos.line, 3u);
  // A tween of 10,000 frames counts 256.
  PixelDocument one = new_document();
  one.anims.push_back(anim_of("t", {tween_of(10000)}));
  EXPECT_EQ(std::get<BudgetTotals>(check_budget(one)).frames, 256u);
}

TEST(Budget, WorkAtTheBoundary) {
  // On a 512x512 canvas a step of a sprite nobody drew costs 262,144 + 64 +
  // 16 = 262,224; 1,022 of them and one step of a 180,304-cell sprite come to
  // exactly 268,435,456.
  PixelDocument doc = new_document();
  doc.width = doc.height = 512;
  std::vector<AnimEntry> steps(1022, step_of("ghost"));
  steps.push_back(step_of("pad"));
  doc.anims.push_back(anim_of("walk", steps, 5));
  Sprite pad;
  pad.name = "pad";
  // 11269 x 16 is 180,304 cells, which brings the sum exactly to the limit.
  pad.grid = make_grid(11269, 16);
  doc.sprites.push_back(pad);
  EXPECT_EQ(std::get<BudgetTotals>(check_budget(doc)).work, 268435456u);
  // 36061 x 5 is 180,305 cells, a single cell more, and that is enough to be refused.
  doc.sprites[0].grid = make_grid(36061, 5);
  const DocIssue issue = std::get<DocIssue>(check_budget(doc));
  EXPECT_EQ(issue.message,
            "baking every anim means compositing 268,435,457 pixels — 1,023 frames on a 512x512 canvas — and the budget "
            "is 268,435,456");
  EXPECT_EQ(*issue.hint,
            "at 512x512, cut to about 1,023 frames in total (you have 1,023; `walk` has 1,023), or shrink the canvas — "
            "`size 64x64` costs a sixty-fourth of `size 512x512` per frame");
  EXPECT_EQ(issue.pos.line, 5u);
}

// Two anims of 9,000 frames pass the frame limit together, though neither does alone. With equal
// counts the first is named, and its 41-letter name is cut to 40 in the hint.
TEST(Budget, TiesNameTheEarlierAnimAndNamesAreClipped) {
  PixelDocument doc = new_document();
  std::vector<AnimEntry> many(9000, step_of());
  const std::string long_name(41, 'x');
  doc.anims.push_back(anim_of(long_name, many, 1));
  doc.anims.push_back(anim_of("second", many, 2));
  const DocIssue issue = std::get<DocIssue>(check_budget(doc));
  EXPECT_EQ(issue.pos.line, 1u);
  EXPECT_NE(issue.hint->find("`" + std::string(40, 'x') + "…` alone has 9,000"), std::string::npos);
}

// Covers both sides of the first separator, and leading groups of one and three digits.
TEST(Numbers, GroupThousands) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(100), "100");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(268435456), "268,435,456");
}

}  // namespace
}  // namespace kromet
