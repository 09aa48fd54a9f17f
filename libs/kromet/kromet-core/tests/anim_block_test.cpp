// Anim blocks: header options, steps, placements, transforms and tweens.
#include "helpers.hpp"
#include "kromet/transform.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using testing::briefs;
using Lines = std::vector<std::string>;

// Reads "kromet 1\nsize 16x16\nsprite idle 1x1\nk\n" + the anim text; only the
// anim reader's own issues are kept.
struct Read {
  std::vector<Anim> anims;
  // Message texts only; codes, positions and hints are not kept.
  Lines issues;
};
Read read_anim(const std::string& anim_text, const std::string& palette = "") {
  const auto p = testing::parse_only("kromet 1\nsize 16x16\n" + palette + "sprite idle 1x1\nk\n" + anim_text);
  Read r;
  r.anims = p.doc.anims;
  for (const auto& i : p.issues) {
    // The threshold assumes that a palette argument is exactly two lines long, its header and one
    // colour. A longer one would let issues from the fixed lines through.
    if (i.pos.line > 4 + (palette.empty() ? 0 : 2)) r.issues.push_back(i.message);
  }
  return r;
}

// at() and std::get throw on a missing entry or the wrong kind of entry, so a bad parse fails the
// test instead of reading something else. The result refers into r and must not outlive it.
const Step& step_of(const Read& r, std::size_t entry = 0) { return std::get<Step>(r.anims.at(0).entries.at(entry)); }
const Tween& tween_of(const Read& r, std::size_t entry = 0) { return std::get<Tween>(r.anims.at(0).entries.at(entry)); }

// Each header is parsed alone. A faulty option reports one message, but the anim survives with the
// default 120 ms and Loop.
TEST(AnimHeader, OptionsAndTheirFaults) {
  struct Case {
    std::string line;
    std::uint32_t each;
    LoopMode mode;
    Lines issues;
  };
  // A rate becomes 1000 / fps rounded to the nearest millisecond: 7 gives 142.86, so 143. It never
  // drops below 1, as the 3000 row shows. Where two modes are named, the later one wins, so BOUNCE
  // followed by loop ends as Loop.
  const Case cases[] = {
      {"anim idle", 120, LoopMode::Loop, {}},
      {"anim walk fps 8", 125, LoopMode::Loop, {}},
      {"anim walk fps 7", 143, LoopMode::Loop, {}},
      {"anim walk fps 3000", 1, LoopMode::Loop, {}},
      {"anim walk fps 0", 120, LoopMode::Loop, {"`0` is not a frame rate"}},
      {"anim walk fps -2", 120, LoopMode::Loop, {"`-2` is not a frame rate"}},
      {"anim walk fps fast", 120, LoopMode::Loop, {"`fast` is not a frame rate"}},
      {"anim walk each", 120, LoopMode::Loop, {"`each` needs a value"}},
      {"anim walk each 1.5s", 1500, LoopMode::Loop, {}},
      {"anim walk each 0", 1, LoopMode::Loop, {}},
      {"anim walk each soon", 120, LoopMode::Loop, {"`soon` is not a duration"}},
      {"anim walk BOUNCE each 80ms loop", 80, LoopMode::Loop, {}},
      {"anim idle yoyo fps 8", 125, LoopMode::PingPong, {}},
      {"anim idle one-shot", 120, LoopMode::Once, {}},
      {"anim walk slow", 120, LoopMode::Loop, {"`slow` means nothing on an anim line"}},
  };
  for (const Case& c : cases) {
    const Read r = read_anim(c.line + "\n");
    // The assertion stops the test before anims[0] is read from an empty list.
    ASSERT_EQ(r.anims.size(), 1u) << c.line;
    EXPECT_EQ(r.anims[0].each_ms, c.each) << c.line;
    EXPECT_EQ(r.anims[0].loop_mode, c.mode) << c.line;
    EXPECT_TRUE(r.anims[0].entries.empty()) << c.line;
    EXPECT_EQ(r.issues, c.issues) << c.line;
  }
}

// A nameless header opens no block, so the step below it is reported as standing outside any anim.
// Both issues are expected, in line order.
TEST(AnimHeader, WithoutANameLeavesTheStepsToTheParser) {
  const auto p = testing::parse_only("kromet 1\nsize 4x4\nanim\nstep idle\n");
  EXPECT_TRUE(p.doc.anims.empty());
  EXPECT_EQ(briefs(p.issues), (Lines{"E209 3:1 error this anim has no name", "E003 4:1 error `step` outside any anim"}));
  EXPECT_EQ(*p.issues[0].hint, "write `anim <name> loop`, e.g. `anim idle loop`");
}

TEST(AnimBlock, BlankAndCommentLinesBelongToTheBlock) {
  // Neither the blank lines nor the indented comment ends the block; the sprite line does. Step
  // keywords are accepted in any case, and a bare 90 counts as milliseconds.
  const Read r = read_anim("anim idle\n\n  # first\nSTEP idle 120ms\n\nStep idle 90\nsprite hat 1x1\nk\n");
  ASSERT_EQ(r.anims[0].entries.size(), 2u);
  EXPECT_EQ(step_of(r, 0).ms, 120u);
  EXPECT_EQ(step_of(r, 1).ms, 90u);
  EXPECT_TRUE(r.issues.empty());
}

TEST(AnimSteps, DurationsPlacementsAndOffsets) {
  {
    const Read a = read_anim("anim i\nstep 120ms idle\nstep idle 120ms\nstep 90 idle 120ms\n");
    EXPECT_EQ(step_of(a, 0), (Step{{Placement{"idle", {}, 0, 0, line_pos(6)}}, 120u, line_pos(6)}));
    EXPECT_EQ(step_of(a, 1).ms, 120u);
    EXPECT_EQ(step_of(a, 1).placements[0].sprite, "idle");
    // Only one duration is taken from a step. The leading 90 is used, which leaves the trailing
    // "120ms" as part of the sprite name.
    EXPECT_EQ(step_of(a, 2).ms, 90u);
    EXPECT_EQ(step_of(a, 2).placements[0].sprite, "idle 120ms");
  }
  {
    const Read a = read_anim("anim i\nstep body + arm@2,-1\n");
    const Step& s = step_of(a);
    ASSERT_EQ(s.placements.size(), 2u);
    // A step without a duration leaves ms empty instead of copying the anim's value, so the two
    // cases stay distinguishable.
    EXPECT_FALSE(s.ms);
    EXPECT_EQ(s.placements[0].sprite, "body");
    EXPECT_EQ(s.placements[1].sprite, "arm");
    EXPECT_EQ(s.placements[1].dx, 2);
    EXPECT_EQ(s.placements[1].dy, -1);
  }
  {
    const Read a = read_anim("anim i\nstep idle[flip=h, move=1,-2]@3,4\nstep idle@3,4[flip=h,move=1,-2]\n");
    const Placement& p = step_of(a, 0).placements[0];
    // A comma both separates transforms and joins the two halves of a move, and here the reader
    // has to tell them apart. The offset after "@" stays in dx and dy, apart from the move op, and
    // may stand before or after the brackets.
    EXPECT_EQ(p.ops, (std::vector<FrameOp>{{FrameOpKind::Flip, 0, 0, 0}, {FrameOpKind::Move, 0, 1, -2}}));
    EXPECT_EQ(p.dx, 3);
    EXPECT_EQ(p.dy, 4);
    EXPECT_EQ(step_of(a, 1).placements[0].ops, p.ops);
    EXPECT_TRUE(a.issues.empty());
  }
  {
    // "+" inside the brackets does not split the step.
    const Read a = read_anim("anim i\nstep idle[move=+1,0] + idle\n");
    ASSERT_EQ(step_of(a).placements.size(), 2u);
    EXPECT_EQ(step_of(a).placements[0].ops, (std::vector<FrameOp>{{FrameOpKind::Move, 0, 1, 0}}));
  }
  {
    // move=1,2,3 gives move=1,2 and the item 3.
    const Read a = read_anim("anim i\nstep idle[move=1,2,3]\n");
    EXPECT_EQ(step_of(a).placements[0].ops, (std::vector<FrameOp>{{FrameOpKind::Move, 0, 1, 2}}));
    EXPECT_EQ(a.issues, (Lines{"`3` is not a transform"}));
  }
}

// The entries column tells whether the step survives its fault. A step with nothing to place is
// dropped, while a bad offset or transform costs only that part.
TEST(AnimSteps, Faults) {
  struct Case {
    std::string line;
    std::size_t entries;
    Lines issues;
  };
  // The last row has 45 letters and checks that quoted text is cut to 40 characters plus an
  // ellipsis.
  const Case cases[] = {
      {"step", 0, {"this step places nothing"}},
      {"step 120ms", 0, {"this step has a duration but no sprite"}},
      {"step +", 0, {"this step has a duration but no sprite"}},
      {"step idle[flip=h", 1, {"`idle[flip=h` opens `[` but never closes it"}},
      {"step idle@x,2", 1, {"`@x,2` is not an offset"}},
      {"step @2,2 120ms", 0, {"a placement with no sprite name"}},
      {"step idle[tint=Q]", 1, {"transform `tint=Q` names color `Q`, which is not in the `custom` palette"}},
      {"step idle[swap=k>Z]", 1, {"transform `swap=k>Z` names color `Z`, which is not in the `custom` palette"}},
      {"step idle[glow]", 1, {"`glow` is not a transform"}},
      {"step idle[" + std::string(45, 'g') + "]", 1, {"`" + std::string(40, 'g') + "…` is not a transform"}},
  };
  for (const Case& c : cases) {
    // The palette holds only k, so Q and Z are unknown colours. Its two lines also match the shift
    // that read_anim allows for.
    const Read r = read_anim("anim i\n" + c.line + "\n", "palette\nk #000000 black\n");
    EXPECT_EQ(r.anims.at(0).entries.size(), c.entries) << c.line;
    EXPECT_EQ(r.issues, c.issues) << c.line;
  }
  // These reads check what is left after the fault: the unclosed bracket still yields its flip,
  // the unreadable offset stays 0, and the tint with an unknown colour is removed from the ops.
  const Read flip = read_anim("anim i\nstep idle[flip=h\n");
  EXPECT_EQ(step_of(flip).placements[0].ops.size(), 1u);
  const Read offset = read_anim("anim i\nstep idle@x,2\n");
  EXPECT_EQ(step_of(offset).placements[0].dx, 0);
  const Read tint = read_anim("anim i\nstep idle[tint=Q]\n", "palette\nk #000000 black\n");
  EXPECT_TRUE(step_of(tint).placements[0].ops.empty());
}

TEST(AnimTweens, DefaultsSettingsAndFaults) {
  // A bare bob gets 8 frames, amount 2 and no total, so its frames will take their timing from the
  // anim.
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle bob\n")),
            (Tween{"idle", std::nullopt, 8, 2, line_pos(6), TweenEffect::Bob}));
  // The tween is copied because the Read it comes from is a temporary that ends with this
  // statement. The word blink is read as the Flash effect.
  const Tween blink = tween_of(read_anim("anim i\ntween idle blink\n"));
  EXPECT_EQ(blink.effect, TweenEffect::Flash);
  EXPECT_EQ(blink.frames, 4u);
  EXPECT_EQ(blink.amount, 1);
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle Wiggle frames=3\n")).frames, 3u);
  // 256 frames and amounts of -64 and 64 are the outermost accepted values. The fault table below
  // tries the next number beyond each.
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle bob frames=256\n")).frames, 256u);
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle bob amount=-64\n")).amount, -64);
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle bob amount=64\n")).amount, 64);
  EXPECT_EQ(tween_of(read_anim("anim i\ntween idle bob ms=1s\n")).total_ms, 1000u);

  struct Case {
    std::string line;
    std::size_t entries;
    Lines issues;
  };
  // A bad setting is reported, but the tween stays. A missing or unknown effect drops it, since
  // there is nothing to animate. The alias n is reported under its full name, frames. The amount
  // -2147483648 has no positive counterpart in an int32, which would trip a range check that
  // negates it.
  const Case cases[] = {
      {"tween idle bob n=0", 1, {"`frames=0` is out of range"}},
      {"tween idle bob frames=257", 1, {"`frames=257` is out of range"}},
      {"tween slime shake frames=300", 1, {"`frames=300` is out of range"}},
      {"tween idle bob amount=65", 1, {"`amount=65` is out of range"}},
      {"tween idle bob amount=-65", 1, {"`amount=-65` is out of range"}},
      {"tween idle bob amount=-2147483648", 1, {"`amount=-2147483648` is out of range"}},
      {"tween idle bob total=soon", 1, {"`total=soon` is not a duration"}},
      {"tween idle bob speed=2", 1, {"`speed` is not a tween setting"}},
      {"tween idle bob fast", 1, {"`fast` is not a tween setting"}},
      {"tween idle", 0, {"this tween names no effect"}},
      {"tween idle glow", 0, {"`glow` is not an effect"}},
      {"tween", 0, {}},
  };
  // Every case needs exactly one anim with the expected number of entries, so both a lost tween
  // and a wrongly kept one are caught.
  for (const Case& c : cases) {
    const Read r = read_anim("anim i\n" + c.line + "\n");
    EXPECT_EQ(r.anims.at(0).entries.size(), c.entries) << c.line;
    EXPECT_EQ(r.issues, c.issues) << c.line;
  }
  const auto p = testing::parse_only("kromet 1\nsize 4x4\nanim i\ntween idle\ntween idle glow\n");
  EXPECT_EQ(*p.issues[0].hint, "write `tween idle <effect>` — effects: bob, sway, shake, pulse, flash, spin, wiggle");
  EXPECT_EQ(*p.issues[1].hint,
            "effects: bob (float up and down (amount = pixels)), sway (drift left and right (amount = pixels)), shake "
            "(jitter in place (amount = pixels)), pulse (darken and brighten along the palette ramp), flash (one bright "
            "frame, then normal), spin (rotate a full turn in 90-degree steps), wiggle (alternate between normal and "
            "mirrored)");
}

// Pairs each word with the exact op it must give, or nullopt where it must be refused. Whole ops
// are compared, so fields an op does not use must stay 0.
TEST(TransformWords, Table) {
  using Op = std::optional<FrameOp>;
  const FrameOp flip_h{FrameOpKind::Flip, 0, 0, 0};
  const FrameOp rot90{FrameOpKind::Rot, 0, 0, 0};
  const FrameOp rot270{FrameOpKind::Rot, 2, 0, 0};
  const FrameOp move{FrameOpKind::Move, 0, 1, -2};
  // Colour keys are stored as code points in the two integer fields, so 'a' and 'b' stand there as
  // numbers.
  const FrameOp swap_ab{FrameOpKind::Swap, 0, 'a', 'b'};
  const FrameOp swap_ac{FrameOpKind::Swap, 0, 'a', 'c'};
  const FrameOp tint{FrameOpKind::Tint, 0, 'k', 0};
  const FrameOp dim{FrameOpKind::Dim, 0, 0, 0};
  const FrameOp lit{FrameOpKind::Lit, 0, 0, 0};
  // Among the edge cases, "swap=ab>cd" uses only the first character of each side and gives a and
  // c. "swap=a:b>c" splits at ">" although ":" comes first. "flip=vh" is refused even though "hv"
  // is accepted.
  const std::pair<const char*, Op> cases[] = {
      {"FLIP=H", flip_h}, {" flip = h ", flip_h}, {"mirror=horizontal", flip_h}, {"flip", std::nullopt},
      {"flip=vh", std::nullopt}, {"flip=both", FrameOp{FrameOpKind::Flip, 2, 0, 0}},
      {"rot=90deg", rot90}, {"turn=90degdeg", rot90}, {"rotate=90", rot90}, {"rot=-90", rot270},
      {"rot=45", std::nullopt}, {"rot=90DEG", std::nullopt},
      {"move=1,-2", move}, {"shift= 1 , -2 ", move}, {"offset=+1,-2", move}, {"move=1", std::nullopt},
      {"move=1,2,3", std::nullopt},
      {"swap=a>b", swap_ab}, {"replace=a:b", swap_ab}, {"swap=ab>cd", swap_ac}, {"swap=a", std::nullopt},
      {"swap=a:b>c", swap_ac},
      {"tint=k", tint}, {"silhouette=kx", tint}, {"tint", std::nullopt}, {"tint=", std::nullopt},
      {"outline=k", FrameOp{FrameOpKind::Outline, 0, 'k', 0}}, {"border=k", FrameOp{FrameOpKind::Outline, 0, 'k', 0}},
      {"dim", dim}, {"dark=3", dim}, {"DARKEN", dim}, {"bright", lit}, {"lit", lit}, {"light=up", lit},
      {"rot90", std::nullopt}, {"glow", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(parse_transform(word), expected) << word;
  // The other direction: each op comes back in its standard spelling, so a quarter turn read from
  // "-90" is written as 270.
  EXPECT_EQ(frame_op_text(move), "move=1,-2");
  EXPECT_EQ(frame_op_text(rot270), "rot=270");
  EXPECT_EQ(frame_op_text(swap_ab), "swap=a>b");
  EXPECT_EQ(frame_op_text(FrameOp{FrameOpKind::Flip, 2, 0, 0}), "flip=hv");
}

}  // namespace
}  // namespace kromet
