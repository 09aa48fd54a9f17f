// The animation phase: change notes, the sheet decoded back to pixels, and
// the bookkeeping of takes and rounds.
#include "kromet/forge_animate.hpp"

#include "kromet/palette.hpp"
#include "kromet/parse.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

namespace kromet {
namespace {

// Adds the header, so `body` holds sprites and anims only. Parse issues are dropped; a mistake in
// `body` shows up only in the document.
PixelDocument doc_of(const std::string& body) {
  return parse_reply_document("kromet 1\nsize 16x16\npalette aurora\n\n" + body, true).document;
}

// Ends with a blank line, so that a test can append further sprites or anims directly.
const std::string kBlob = "sprite s 4x2\nkRRk\nkRRk\n\n";

struct Decoded {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Asks stb for four channels whatever the PNG holds, so `rgba` is w * h * 4 bytes. EXPECT does not
// stop the test, hence the separate null check; after a failure `rgba` stays empty.
Decoded decode(const std::vector<std::uint8_t>& png) {
  Decoded d;
  int n = 0;
  stbi_uc* data = stbi_load_from_memory(png.data(), int(png.size()), &d.w, &d.h, &n, 4);
  EXPECT_NE(data, nullptr);
  if (data != nullptr) {
    d.rgba.assign(data, data + std::size_t(d.w) * d.h * 4);
    stbi_image_free(data);
  }
  return d;
}

TEST(SpriteChanges, MovedGrownGoneAndNewPoses) {
  const PixelDocument finished = doc_of("sprite a 3x1\nk..\n\nsprite b 1x1\nk\n\n");
  // Adding `a_blink` alone gives no note: new sprites are where poses belong.
  EXPECT_TRUE(sprite_changes(finished, doc_of("sprite a 3x1\nk..\n\nsprite b 1x1\nk\n\nsprite a_blink 3x1\nkk.\n\n")).empty());
  // Moving one pixel counts as two changes, the cell it left and the cell it entered.
  const auto moved = sprite_changes(finished, doc_of("sprite a 3x1\n.k.\n\nsprite b 1x1\nk\n\n"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0],
            "Sprite `a` was redrawn (2 pixel(s) changed). Keep it EXACTLY as it was, pixel for pixel \u2014 a "
            "character redrawn per pose wobbles. Put each new pose in a NEW sprite (e.g. `a_blink`) that copies it "
            "and changes only the moving pixels.");
  // Widening `a` from 3 to 4 counts 3 changed pixels, although the first three cells are the same.
  // Leaving `b` out adds the second note.
  const auto grown = sprite_changes(finished, doc_of("sprite a 4x1\nk...\n\n"));
  ASSERT_EQ(grown.size(), 2u);
  EXPECT_NE(grown[0].find("(3 pixel(s) changed)"), std::string::npos);
  EXPECT_EQ(grown[1], "Sprite `b` is gone. Put it back exactly as it was \u2014 it is the finished drawing; poses go in "
                      "NEW sprites.");
}

TEST(AnimationSheet, ScaleTable) {
  struct Case {
    std::uint16_t w, h;
    std::uint32_t scale;
  };
  // The numbers fit 192 divided by the longer side, held between 3 and 16: 48 gives 4, 8 would
  // give 24 and is held at 16, 100 would give 1 and is raised to 3. The pair 100x40 and 40x100
  // shows that orientation does not matter, and 0x0 must not divide by zero.
  const Case cases[] = {{8, 8, 16}, {64, 64, 3}, {48, 48, 4}, {100, 40, 3}, {16, 16, 12}, {0, 0, 16}, {40, 100, 3}};
  for (const auto& c : cases) EXPECT_EQ(animation_sheet_scale(c.w, c.h), c.scale) << c.w << "x" << c.h;
}

TEST(AnimationSheet, PingPongRowAndLongPlayOrder) {
  const PixelDocument doc = doc_of(kBlob + "sprite t 4x2\nkkkk\nRRRR\n\nsprite u 4x2\nRRRR\nkkkk\n\n"
                                           "anim wave pingpong\nstep s 100ms\nstep t 200ms\nstep u 300ms\n\n"
                                           "anim long pingpong\ntween s bob frames=16 amount=1\n");
  auto sheet = animation_sheet(doc);
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->rows.size(), 2u);
  // Ping-pong plays s, t, u and then t again; neither end is repeated, so three steps give four
  // entries. By the same rule 16 tween frames give 2 * 16 - 2 = 30.
  EXPECT_EQ(sheet->rows[0], (AnimRow{"wave", {100, 200, 300, 200}}));
  EXPECT_EQ(sheet->rows[1].durations_ms.size(), 16u);  // 30 entries in play order, 16 shown
  // 16x16 canvas: scale 12, frames 216 wide, gaps 24.
  const std::uint32_t wave_w = 4 * 216 + 3 * 24;
  // The row is charged its average slot width for the 16 frames shown. The division comes first
  // and drops the fraction: 7176 / 30 = 239, times 16 is 3824. That is wider than the wave row's
  // 936, so it sets the sheet width.
  const std::uint32_t long_w = ((30 * 216 + 29 * 24) / 30) * 16;
  const Decoded d = decode(sheet->png);
  EXPECT_EQ(d.w, int(std::max(wave_w, long_w)));
  // Each row is one frame high plus a band of 36, three canvas pixels at scale 12.
  EXPECT_EQ(d.h, 2 * (216 + 36));
  // Has no bounds check, so the size expectations above must hold for these reads to stay inside
  // `rgba`.
  auto px = [&](int x, int y) {
    const std::size_t i = (std::size_t(y) * d.w + x) * 4;
    return std::vector<int>{d.rgba[i], d.rgba[i + 1], d.rgba[i + 2], d.rgba[i + 3]};
  };
  EXPECT_EQ(px(0, 0), (std::vector<int>{48, 48, 56, 255}));          // checker of the first frame
  EXPECT_EQ(px(220, 10), (std::vector<int>{24, 24, 30, 255}));       // gap between slots
  EXPECT_EQ(px(10, 216 + 5), (std::vector<int>{12, 12, 16, 255}));   // band below the row
  EXPECT_EQ(px(d.w - 1, 10), (std::vector<int>{12, 12, 16, 255}));   // right of the shorter row
}

TEST(AnimationSheet, AbsentWithoutAnimsOrOverTheBudget) {
  EXPECT_FALSE(animation_sheet(doc_of(kBlob)).has_value());
  // An anim whose only step names an unknown sprite has nothing to show and counts as no anim.
  EXPECT_FALSE(animation_sheet(doc_of(kBlob + "anim a\nstep nosuch\n")).has_value());
  std::string many = kBlob;
  // 129 one-frame anims are one more than the count used below, which fits the budget.
  for (int i = 0; i < 129; ++i) many += "anim a" + std::to_string(i) + "\nstep s\n\n";
  EXPECT_FALSE(animation_sheet(doc_of(many)).has_value());

  // 128 one-frame anims on a 512x512 canvas fit the budget, but their sheet
  // would be 1542 x 198528 pixels: refused before any picture is made.
  std::string large = "kromet 1\nsize 512x512\npalette aurora\n\nsprite s 1x1\nk\n\n";
  // At scale 3 a 512 canvas makes a frame of 514 * 3 = 1542, and the band adds 9, so 128 rows of
  // 1551 reach 198528.
  for (int i = 0; i < 128; ++i) large += "anim a" + std::to_string(i) + "\nstep s\n\n";
  const PixelDocument big = parse_reply_document(large, true).document;
  // Makes sure all the anims were parsed; otherwise the missing sheet could come from an empty
  // document.
  ASSERT_EQ(big.anims.size(), 128u);
  EXPECT_FALSE(animation_sheet(big).has_value());
}

// Each take holds the same drawing, so takes differ only in reply text and reading. The text is
// replaced after parsing and need not match the document.
ForgeTake take_with(std::string reply, std::optional<CriticReading> vision = std::nullopt) {
  ForgeBrief brief;
  brief.palette = aurora();
  ForgeTake t = read_reply_document(brief, "kromet 1\nsize 16x16\npalette aurora\n\n" + kBlob);
  t.reply_text = std::move(reply);
  t.vision = std::move(vision);
  return t;
}

TEST(TakeBookkeeping, ReasonsCopiesMarksAndBest) {
  const CriticReading yes7{"s", {}, 7, CriticVerdict::Yes}, yes5{"s", {}, 5, CriticVerdict::Yes};
  // Both were approved, so the scores are quoted; in the third case only the earlier take has an
  // approval, and that decides.
  EXPECT_EQ(take_change_reason(take_with("a", yes7), take_with("b", yes5)), "eye 7/10 vs 5/10");
  EXPECT_EQ(take_change_reason(take_with("a"), take_with("b")), "eye unscored vs unscored");
  EXPECT_EQ(take_change_reason(take_with("a", yes7), take_with("b")), "the eye approved the earlier one");
  ForgeTake changed = take_with("b");
  changed.character_changes = 1;
  EXPECT_EQ(take_change_reason(take_with("a"), changed), "the new one redrew the character");
  ForgeTake broken = take_with("b");
  // A take without sprites counts as one that does not load.
  broken.document.sprites.clear();
  EXPECT_EQ(take_change_reason(take_with("a"), broken), "the new one does not load");

  std::vector<ForgeTake> takes = {take_with("same"), take_with("same"), take_with("other")};
  // The reading goes to the latest take with the same reply that has none yet: first takes[1],
  // then, as that one is filled, takes[0].
  copy_vision_reading(takes, take_with("same", yes7));
  EXPECT_FALSE(takes[0].vision.has_value());
  EXPECT_EQ(takes[1].vision, yes7);
  copy_vision_reading(takes, take_with("same", yes5));
  EXPECT_EQ(takes[1].vision, yes7);  // never overwritten
  EXPECT_EQ(takes[0].vision, yes5);

  std::vector<ForgeRound> rounds(3);
  rounds[0].reply_text = "r";
  rounds[1].reply_text = "r";
  // Same reply as round 0 but in the Look phase, so `mark_round` has to pass over this later match
  // and mark round 0.
  rounds[1].phase = ForgePhase::Look;
  rounds[2].reply_text = "x";
  mark_round(rounds, "r", true, "kept");
  EXPECT_TRUE(rounds[0].kept);
  EXPECT_EQ(rounds[0].note, "kept");
  EXPECT_FALSE(rounds[1].kept);

  EXPECT_FALSE(best_take({}, false).has_value());
  const std::vector<ForgeTake> equal = {take_with("1"), take_with("2"), take_with("3")};
  // Equal takes go to the latest; below, an approved 7 beats both an unread take and an approved
  // 5, wherever it stands.
  EXPECT_EQ(best_take(equal, false)->reply_text, "3");
  const std::vector<ForgeTake> ranked = {take_with("1", yes7), take_with("2"), take_with("3", yes5)};
  EXPECT_EQ(best_take(ranked, false)->reply_text, "1");
}

}  // namespace
}  // namespace kromet
