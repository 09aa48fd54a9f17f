// Tween expansion, baking, the timeline and the anim cost estimate.
#include "helpers.hpp"
#include "kromet/budget.hpp"
#include "kromet/grid.hpp"
#include "kromet/timeline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kromet {
namespace {

// Leaving out `total` keeps it empty, so frames take the duration passed to `expand_tween`. The
// sprite is fixed to `s`, the name the cost tests declare.
Tween tween(TweenEffect e, std::uint32_t frames, std::int32_t amount, std::optional<std::uint32_t> total = {}) {
  Tween t;
  t.sprite = "s";
  t.effect = e;
  t.frames = frames;
  t.amount = amount;
  t.total_ms = total;
  return t;
}

// The single op of each expanded frame, as text ("-" for none).
std::vector<std::string> ops_of(const std::vector<FrameSpec>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    // `at(0)` throws if a frame has no placement. Only the first op is turned into text, which
    // suffices while a tween puts at most one on a frame.
    const auto& ops = f.placements.at(0).ops;
    if (ops.empty()) {
      out.push_back("-");
    } else {
      const FrameOp& op = ops[0];
      switch (op.kind) {
        case FrameOpKind::Move: out.push_back(std::to_string(op.a) + "," + std::to_string(op.b)); break;
        case FrameOpKind::Dim: out.push_back("dim"); break;
        case FrameOpKind::Lit: out.push_back("lit"); break;
        // `rot0` means a rotation whose argument is 0, which differs from `-`, a frame with no op.
        case FrameOpKind::Rot: out.push_back("rot" + std::to_string(op.arg)); break;
        case FrameOpKind::Flip: out.push_back("flip"); break;
        default: out.push_back("?"); break;
      }
    }
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(ExpandTween, FramesByEffect) {
  // One sine wave over the frames, rounded to whole pixels. Frame 1 of 8 with amount 2 gives 2 ×
  // 0.707 = 1.41, so 1 pixel, and negative y is up. A zero offset yields no op.
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Bob, 8, 2), 120)),
            (Texts{"-", "0,-1", "0,-2", "0,-1", "-", "0,1", "0,2", "0,1"}));
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Sway, 4, 3), 120)), (Texts{"-", "3,0", "-", "-3,0"}));
  // The offsets repeat after six frames, so the seventh is the first again.
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Shake, 7, 2), 120)),
            (Texts{"2,0", "-2,2", "2,-2", "-2,0", "0,2", "0,-2", "2,0"}));
  // An odd count gives the extra frame to the dim half: three dim and two lit. A single frame is
  // therefore dim.
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Pulse, 5, 1), 120)), (Texts{"dim", "dim", "dim", "lit", "lit"}));
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Pulse, 1, 1), 120)), (Texts{"dim"}));
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Flash, 3, 1), 120)), (Texts{"lit", "-", "-"}));
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Wiggle, 3, 1), 120)), (Texts{"-", "flip", "-"}));
  const auto spin = expand_tween(tween(TweenEffect::Spin, 6, 1, 100), 120);
  EXPECT_EQ(ops_of(spin), (Texts{"-", "rot0", "rot1", "rot2", "-", "rot0"}));
  // 100 ms over 6 frames is 16 ms each in whole numbers. The remainder is dropped, so the frames
  // add up to 96 ms.
  for (const auto& f : spin) EXPECT_EQ(f.duration, 16u);
  EXPECT_TRUE(expand_tween(tween(TweenEffect::Bob, 0, 2), 120).empty());
  // Frame counts are capped at 256, so a huge number in a document cannot grow the list without
  // bound.
  EXPECT_EQ(expand_tween(tween(TweenEffect::Bob, 100000, 2), 120).size(), 256u);
  // Single precision pins the ties: bob of 12 frames with amount 1 is where
  // a sine in double precision rounds frames 1, 5 and 11 the other way.
  EXPECT_EQ(ops_of(expand_tween(tween(TweenEffect::Bob, 12, 1), 120)),
            (Texts{"-", "0,-1", "0,-1", "0,-1", "0,-1", "0,-1", "-", "-", "0,1", "0,1", "0,1", "-"}));
  // Huge amounts saturate instead of overflowing.
  const auto shake = expand_tween(tween(TweenEffect::Shake, 2, std::numeric_limits<std::int32_t>::min()), 120);
  // The second shake frame negates the amount. The negated minimum, 2147483648, is one more than
  // the type holds, so it stops at the maximum.
  EXPECT_EQ(shake[1].placements[0].ops[0].a, std::numeric_limits<std::int32_t>::max());
}

// A document with a 16x16 canvas and the sprites it needs.
PixelDocument doc_with(const std::string& sprites_and_anims) {
  return testing::parse_only("kromet 1\nsize 16x16\n" + sprites_and_anims).doc;
}

TEST(Bake, CompositesClipsAndTimes) {
  const auto doc = doc_with(
      "sprite body 4x1\nRRRR\nsprite hat 2x1\nk.\n"
      "anim a\nstep body@-3,0\nstep body + hat@1,0 50ms\nstep body[move=2,0,flip=h]\nstep hat@14,15[rot=90]\n");
  auto r = bake_frames(doc, doc.anims[0]);
  ASSERT_TRUE(std::holds_alternative<BakedAnim>(r));
  const BakedAnim& b = std::get<BakedAnim>(r);
  ASSERT_EQ(b.frames.size(), 4u);
  const Palette& p = doc.palette;
  // At x = -3 three of the four cells fall left of the canvas, and the last lands in column 0.
  EXPECT_EQ(grid_rows_text(b.frames[0].grid, p)[0], "R...............");
  // Later placements cover earlier ones, but an empty cell covers nothing: the `k` replaces column
  // 1 and the `.` leaves the red in column 2.
  EXPECT_EQ(grid_rows_text(b.frames[1].grid, p)[0], "RkRR............");
  EXPECT_EQ(grid_rows_text(b.frames[2].grid, p)[0], "..RRRR..........");
  // The quarter turn makes the 2x1 hat one wide and two high. Its `k` lands on the bottom row, and
  // the empty cell below it is clipped.
  EXPECT_EQ(grid_rows_text(b.frames[3].grid, p)[15], "..............k.");
  EXPECT_EQ(b.frames[1].duration, 50u);
  // Steps without a time last 120 ms here, so starts add up as 0, 120, 120 + 50 = 170 and 170 +
  // 120 = 290, and the total is 410.
  EXPECT_EQ(b.frames[2].start, 170u);
  EXPECT_EQ(b.frames[3].start, 290u);
  EXPECT_EQ(b.total, 410u);

  const auto missing = doc_with("sprite body 1x1\nk\nanim a\nstep body\nstep ghost\n");
  auto m = bake_frames(missing, missing.anims[0]);
  // Baking gives either frames or issues, never both: one unknown sprite in the second step means
  // no anim, though the first step is fine.
  ASSERT_TRUE(std::holds_alternative<std::vector<DocIssue>>(m));
  EXPECT_EQ(testing::briefs(std::get<std::vector<DocIssue>>(m)), (Texts{"E202 7:1 error no sprite called `ghost`"}));
  const auto empty = doc_with("sprite body 1x1\nk\nanim a\n");
  EXPECT_EQ(testing::briefs(std::get<std::vector<DocIssue>>(bake_frames(empty, empty.anims[0]))),
            (Texts{"E203 5:1 error anim `a` has no frames to play"}));
  // The first of two sprites of one name is used.
  const auto twins = doc_with("sprite s 1x1\nk\nsprite s 1x1\nR\nanim a\nstep s\n");
  EXPECT_EQ(std::get<BakedAnim>(bake_frames(twins, twins.anims[0])).frames[0].grid.at(0, 0), 0);
  // Offsets plus moves near the 32-bit limits saturate instead of wrapping.
  const auto far = doc_with("sprite s 1x1\nk\nanim a\nstep s@2147483647,0[move=10,0]\n");
  EXPECT_EQ(colors_used(std::get<BakedAnim>(bake_frames(far, far.anims[0])).frames[0].grid).size(), 0u);
}

TEST(Timeline, FrameAtTimeAndOrder) {
  BakedAnim a;
  for (std::uint32_t i = 0; i < 4; ++i) a.frames.push_back({make_grid(1, 1), 100, i * 100});
  a.total = 400;
  a.loop_mode = LoopMode::PingPong;
  // Ping-pong plays 0 1 2 3 2 1, so a cycle is 600 ms and neither end frame plays twice in a row.
  // Time 450 is slot 4, frame 2, and 1150 wraps to 550, frame 1.
  const std::pair<std::uint64_t, std::size_t> ping[] = {{0, 0}, {350, 3}, {450, 2}, {550, 1}, {600, 0}, {1150, 1}};
  for (auto [t, i] : ping) EXPECT_EQ(frame_at_time(a, t), i) << t;
  EXPECT_EQ(anim_frame_order(a), (std::vector<std::size_t>{0, 1, 2, 3, 2, 1}));
  a.loop_mode = LoopMode::Once;
  EXPECT_EQ(frame_at_time(a, 150), 1u);
  // A time equal to the total is already past the end, where `Once` holds the last frame and
  // `Loop` starts over.
  EXPECT_EQ(frame_at_time(a, 400), 3u);
  EXPECT_EQ(frame_at_time(a, 1u << 30), 3u);
  EXPECT_EQ(anim_frame_order(a), (std::vector<std::size_t>{0, 1, 2, 3}));
  a.loop_mode = LoopMode::Loop;
  EXPECT_EQ(frame_at_time(a, 410), 0u);
}

TEST(Timeline, TweenText) {
  // Values equal to the effect's defaults are left out: 8 frames and amount 2 for a bob, 6 frames
  // for a shake, 4 for a spin.
  EXPECT_EQ(tween_text(tween(TweenEffect::Bob, 8, 2)), "tween s bob");
  EXPECT_EQ(tween_text(tween(TweenEffect::Shake, 6, 2, 800)), "tween s shake amount=2 total=800ms");
  EXPECT_EQ(tween_text(tween(TweenEffect::Spin, 3, 1)), "tween s spin frames=3");
}

TEST(AnimCost, TheEstimatesQuoted) {
  auto cost = [](const std::string& text) {
    const auto d = doc_with(text);
    return anim_cost(sprite_area_index(d), d.anims.at(0));
  };
  // A frame here costs 336 plus the area of the placed sprite: 336 + 64 = 400. The 336 contains
  // the 256 canvas pixels.
  EXPECT_EQ(cost("sprite s 8x8\n\nanim a\nstep s\n"), (AnimCost{1, 400}));
  // The flip adds the sprite's area once more, 64, and the move adds nothing.
  EXPECT_EQ(cost("sprite s 8x8\n\nanim a\nstep s[flip=h,move=1,0]\n"), (AnimCost{1, 464}));
  EXPECT_EQ(cost("sprite s 8x8\n\nanim a\ntween s bob\n"), (AnimCost{8, 3200}));
  // Each of the four spin frames is charged 464, including the first, which expands to no op. The
  // estimate may thus exceed the real work.
  EXPECT_EQ(cost("sprite s 8x8\n\nanim a\ntween s spin\n"), (AnimCost{4, 1856}));
  // An unknown sprite counts as area 0, so the estimate works on documents that would not bake.
  EXPECT_EQ(cost("anim a\nstep ghost\n"), (AnimCost{1, 336}));
  EXPECT_EQ(cost("sprite idle 4x4\n\nsprite idle 8x8\n\nanim a\nstep idle\n"), (AnimCost{1, 256 + 64 + 16 + 16}));
  std::string many = "anim a\n";
  for (int i = 0; i < 65; ++i) many += "tween s bob frames=256\n";
  // 65 × 256 = 16640 frames would come to a few million at the rates above. The maximum is
  // therefore not a sum that overflowed, and the frame count is still reported in full.
  EXPECT_EQ(cost(many), (AnimCost{16640, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(cost("anim a\n"), (AnimCost{0, 0}));
}

}  // namespace
}  // namespace kromet
