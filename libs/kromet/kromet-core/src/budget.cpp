// Cost estimates and the animation budget: linear in the document's text,
// allocating nothing but the area table.
#include "kromet/budget.hpp"

#include "kromet/text.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace kromet {

namespace {

// Estimates what a document's anims would cost to bake and refuses those above fixed limits,
// without baking anything. check_budget builds the sprite area table once, prices each anim with
// anim_cost and sums frames and cells. If a total is too high, it picks the costliest anim and
// budget_issue words the problem. Sums and the products with frame counts saturate, so huge input
// ends above the limits and can't wrap back under them.
std::uint64_t effect_factor(TweenEffect e) {
  return (e == TweenEffect::Bob || e == TweenEffect::Sway || e == TweenEffect::Shake) ? 1 : 2;
}

// An unknown sprite costs no area; the critique reports such names separately.
std::uint64_t area_of(const SpriteAreaIndex& index, const std::string& name) {
  auto it = index.areas.find(name);
  return it == index.areas.end() ? 0 : it->second;
}

}  // namespace

SpriteAreaIndex sprite_area_index(const PixelDocument& doc) {
  SpriteAreaIndex index;
  for (const Sprite& s : doc.sprites) {
    // try_emplace keeps the first sprite of a repeated name. The cast widens before multiplying,
    // so the product is formed in 64 bits.
    index.areas.try_emplace(s.name, std::uint64_t(s.grid.width) * s.grid.height);
  }
  index.canvas = std::uint64_t(doc.width) * doc.height;
  return index;
}

// Works in two passes: frames are counted first, and an anim over the frame limit gets the largest
// cell cost without pricing its entries.
AnimCost anim_cost(const SpriteAreaIndex& index, const Anim& anim) {
  AnimCost cost;
  for (const AnimEntry& e : anim.entries) {
    if (std::holds_alternative<Step>(e)) {
      cost.frames = add_sat_u64(cost.frames, 1);
    } else {
      cost.frames = add_sat_u64(cost.frames, std::min<std::uint64_t>(std::get<Tween>(e).frames, 256));
    }
  }
  if (cost.frames > kMaxFrames) {
    cost.cells = std::numeric_limits<std::uint64_t>::max();
    return cost;
  }
  // Paid once per frame whatever is placed on it: the canvas area plus 64.
  const std::uint64_t fixed = add_sat_u64(index.canvas, 64);
  for (const AnimEntry& e : anim.entries) {
    if (const Step* s = std::get_if<Step>(&e)) {
      std::uint64_t c = fixed;
      for (const Placement& p : s->placements) {
        std::uint64_t ops = 1;
        // One pass over the sprite plus one for each op other than Move. On a 16x16 canvas, a
        // 16x16 sprite with [dim,move=1,0] costs 256*2 + 16 + 320 = 848.
        for (const FrameOp& op : p.ops) ops += op.kind == FrameOpKind::Move ? 0 : 1;
        c = add_sat_u64(c, add_sat_u64(mul_sat_u64(area_of(index, p.sprite), ops), 16));
      }
      cost.cells = add_sat_u64(cost.cells, c);
    } else {
      const Tween& t = std::get<Tween>(e);
      // A tween is priced as one placement per frame. A 16x16 bob on a 16x16 canvas costs 256 + 16
      // + 320 = 592 a frame, so 4,736 for 8 frames.
      const std::uint64_t per = add_sat_u64(
          add_sat_u64(mul_sat_u64(area_of(index, t.sprite), effect_factor(t.effect)), 16), fixed);
      cost.cells = add_sat_u64(cost.cells, mul_sat_u64(std::min<std::uint64_t>(t.frames, 256), per));
    }
  }
  return cost;
}

DocIssue budget_issue(std::uint16_t width, std::uint16_t height, const Anim& anim, std::uint64_t anim_frames,
                      std::uint64_t total_frames, std::uint64_t total_work) {
  const std::string name = clip40(anim.name);
  // The frame limit is tested first, so a document over both limits gets the frame message.
  if (total_frames > kMaxFrames) {
    return make_issue(Msg::BudgetFrames, anim.pos, {group_thousands(total_frames), group_thousands(kMaxFrames)},
                      {group_thousands(kMaxFrames), name, group_thousands(anim_frames)});
  }
  // The average cost of a frame, kept at 1 or more so the next line can divide by it. The
  // affordable count is the work limit divided by this average.
  const std::uint64_t per_frame = std::max<std::uint64_t>(total_work / std::max<std::uint64_t>(total_frames, 1), 1);
  const std::uint64_t affordable = per_frame > kMaxCompositedCells ? 0 : kMaxCompositedCells / per_frame;
  const std::string w = num(std::uint32_t(width)), h = num(std::uint32_t(height));
  return make_issue(Msg::BudgetWork, anim.pos,
                    {group_thousands(total_work), group_thousands(total_frames), w, h,
                     group_thousands(kMaxCompositedCells)},
                    {w, h, group_thousands(affordable), group_thousands(total_frames), name,
                     group_thousands(anim_frames)});
}

std::variant<BudgetTotals, DocIssue> check_budget(const PixelDocument& doc) {
  const SpriteAreaIndex index = sprite_area_index(doc);
  BudgetTotals totals;
  totals.anims = doc.anims.size();
  std::vector<AnimCost> costs;
  costs.reserve(doc.anims.size());
  for (const Anim& a : doc.anims) {
    costs.push_back(anim_cost(index, a));
    totals.frames = add_sat_u64(totals.frames, costs.back().frames);
    totals.work = add_sat_u64(totals.work, costs.back().cells);
  }
  if (doc.anims.size() > kMaxAnims) {
    // Points at the first anim beyond the limit, whose zero-based index equals the limit. This
    // check comes before the frame and work totals.
    return make_issue(Msg::BudgetAnims, doc.anims[kMaxAnims].pos, {num(totals.anims), num(kMaxAnims)},
                      {num(kMaxAnims)});
  }
  if (totals.frames > kMaxFrames || totals.work > kMaxCompositedCells) {
    assert(!doc.anims.empty() && "an unaffordable document has at least one anim");
    std::size_t heaviest = 0;
    for (std::size_t i = 1; i < costs.size(); ++i) {
      const AnimCost& c = costs[i];
      const AnimCost& h = costs[heaviest];
      // Equal cell costs are decided by frames, which matters when several anims carry the
      // saturated cost from anim_cost. On a full tie the earlier anim stays.
      if (c.cells > h.cells || (c.cells == h.cells && c.frames > h.frames)) heaviest = i;
    }
    return budget_issue(doc.width, doc.height, doc.anims[heaviest], costs[heaviest].frames, totals.frames,
                        totals.work);
  }
  return totals;
}

}  // namespace kromet
