// Baking anims into frames. Tween arithmetic is single precision so that
// offsets come out the same on every machine (the library is built without
// fused multiply-add).
#include "kromet/timeline.hpp"

#include "kromet/budget.hpp"
#include "kromet/grid.hpp"
#include "kromet/parse.hpp"
#include "kromet/text.hpp"
#include "messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace kromet {

namespace {

// Rounds halves away from zero, so 1.5 gives 2 and -1.5 gives -2. NaN becomes 0, and values
// outside the int32 range stop at its ends, because casting them directly would be undefined
// behaviour.
std::int32_t round_sat(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  // In single precision this literal is 2147483648, the first value that does not fit in an int32.
  // The next float down, 2147483520, still passes on to the cast.
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint32_t add_sat_u32(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t(a) + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

FrameOp move_op(std::int32_t dx, std::int32_t dy) { return FrameOp{FrameOpKind::Move, 0, dx, dy}; }
FrameOp plain_op(FrameOpKind kind, std::uint8_t arg = 0) { return FrameOp{kind, arg, 0, 0}; }

}  // namespace

// Returns a new grid and leaves the input as it is. An op naming a key the palette lacks changes
// nothing. bake_frames sends every kind here except Move, which it adds to the placement's offset
// instead.
PixelGrid apply_frame_op(const FrameOp& op, const PixelGrid& grid, const Palette& palette) {
  switch (op.kind) {
    case FrameOpKind::Flip: return flip_grid(grid, op.arg);
    case FrameOpKind::Rot: return rotate_grid(grid, op.arg);
    case FrameOpKind::Move: return shift_grid(grid, op.a, op.b);
    case FrameOpKind::Swap: {
      const auto from = palette.find(static_cast<char32_t>(op.a));
      const auto to = palette.find(static_cast<char32_t>(op.b));
      if (!from || !to) return grid;
      PixelGrid out = grid;
      // The replacement goes one way: pixels that already hold the second colour stay, so a row
      // "abba" swapped from a to b becomes "bbbb".
      for (auto& v : out.pixels) {
        if (v == *from) v = *to;
      }
      return out;
    }
    case FrameOpKind::Tint: {
      const auto key = palette.find(static_cast<char32_t>(op.a));
      if (!key) return grid;
      PixelGrid out = grid;
      for (auto& v : out.pixels) {
        // Transparent pixels are skipped, so the drawing keeps its outline and becomes a
        // silhouette in one colour.
        if (v != kTransparent) v = *key;
      }
      return out;
    }
    case FrameOpKind::Dim:
    case FrameOpKind::Lit: {
      const auto& table = op.kind == FrameOpKind::Dim ? palette.darker : palette.lighter;
      PixelGrid out = grid;
      for (auto& v : out.pixels) {
        // The table is indexed by pixel value, and the size test must come before the lookup. A
        // colour with no darker or lighter partner keeps its value.
        if (v != kTransparent && v < table.size() && table[v]) v = *table[v];
      }
      return out;
    }
    case FrameOpKind::Outline: {
      const auto key = palette.find(static_cast<char32_t>(op.a));
      if (!key) return grid;
      return outline_grid(grid, *key);
    }
  }
  return grid;
}

std::vector<FrameSpec> expand_tween(const Tween& tween, std::uint32_t each_ms) {
  // The cap bounds the output whatever count the tween holds: 10,000 frames expand to 256.
  const std::uint32_t n = std::min<std::uint32_t>(tween.frames, 256);
  std::vector<FrameSpec> out;
  if (n == 0) return out;
  // A total is split evenly and the remainder is dropped: 1000 ms over 3 frames gives 333 ms each.
  // The floor of 1 keeps a total smaller than the frame count from giving zero-length frames.
  const std::uint32_t duration = tween.total_ms ? std::max<std::uint32_t>(*tween.total_ms / n, 1) : each_ms;
  const float amount = static_cast<float>(tween.amount);
  const float two_pi = 6.28318530717958647692f;
  static constexpr int kShake[6][2] = {{1, 0}, {-1, 1}, {1, -1}, {-1, 0}, {0, 1}, {0, -1}};
  for (std::uint32_t i = 0; i < n; ++i) {
    // t stays below 1, so the last frame does not repeat the first when the anim loops. With 8
    // frames and amount 2, s runs 0, 1, 2, 1, 0, -1, -2, -1.
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const std::int32_t s = round_sat(amount * std::sin(two_pi * t));
    std::optional<FrameOp> op;
    switch (tween.effect) {
      case TweenEffect::Bob:
        // The sign is turned so that the first half of a positive bob moves toward row 0. Widening
        // first matters because the negative of the smallest int32 does not fit in an int32.
        if (s != 0) op = move_op(0, clamp_i32(-std::int64_t(s)));
        break;
      case TweenEffect::Sway:
        if (s != 0) op = move_op(s, 0);
        break;
      case TweenEffect::Shake: {
        const auto& p = kShake[i % 6];
        op = move_op(clamp_i32(std::int64_t(p[0]) * tween.amount), clamp_i32(std::int64_t(p[1]) * tween.amount));
        break;
      }
      case TweenEffect::Pulse:
        // An odd count gives the extra frame to Dim: of 5 frames, 3 are dimmed and 2 are lit.
        op = plain_op(i < n - n / 2 ? FrameOpKind::Dim : FrameOpKind::Lit);
        break;
      case TweenEffect::Flash:
        if (i == 0) op = plain_op(FrameOpKind::Lit);
        break;
      case TweenEffect::Spin:
        // Frames 1, 2 and 3 of each group of four get args 0, 1 and 2, which frame_op_text writes
        // as 90, 180 and 270 degrees. Every fourth frame, starting with frame 0, is left unturned.
        if (i % 4 != 0) op = plain_op(FrameOpKind::Rot, static_cast<std::uint8_t>(i % 4 - 1));
        break;
      case TweenEffect::Wiggle:
        if (i % 2 == 1) op = plain_op(FrameOpKind::Flip, 0);
        break;
    }
    FrameSpec spec;
    Placement p;
    p.sprite = tween.sprite;
    p.pos = tween.pos;
    if (op) p.ops.push_back(*op);
    spec.placements.push_back(std::move(p));
    spec.duration = duration;
    spec.source = tween.pos;
    out.push_back(std::move(spec));
  }
  return out;
}

std::vector<FrameSpec> expand_frames(const Anim& anim) {
  std::vector<FrameSpec> out;
  for (const AnimEntry& e : anim.entries) {
    if (const Step* s = std::get_if<Step>(&e)) {
      // A step's duration stays optional here, and bake_frames fills in the anim's each_ms. Tween
      // frames arrive with their duration already set.
      out.push_back(FrameSpec{s->placements, s->ms, s->pos});
    } else {
      auto frames = expand_tween(std::get<Tween>(e), anim.each_ms);
      for (auto& f : frames) out.push_back(std::move(f));
    }
  }
  return out;
}

// Yields either the finished anim or a list of issues, never both. Missing sprites are gathered
// over all frames before the result is decided, so one call reports them all.
std::variant<BakedAnim, std::vector<DocIssue>> bake_frames(const PixelDocument& doc, const Anim& anim) {
  const AnimCost cost = anim_cost(sprite_area_index(doc), anim);
  // The cost is checked before any frame is expanded or grid allocated, so an oversized anim is
  // refused cheaply.
  if (cost.frames > kMaxFrames || cost.cells > kMaxCompositedCells) {
    return std::vector<DocIssue>{budget_issue(doc.width, doc.height, anim, cost.frames, cost.frames, cost.cells)};
  }
  const std::vector<FrameSpec> specs = expand_frames(anim);
  std::unordered_map<std::string_view, const Sprite*> sprites;
  // try_emplace keeps the first sprite when names repeat. The keys and pointers refer into doc, so
  // no sprite is copied to build the index.
  for (const Sprite& s : doc.sprites) sprites.try_emplace(s.name, &s);

  std::vector<DocIssue> issues;
  BakedAnim baked;
  baked.name = anim.name;
  baked.width = doc.width;
  baked.height = doc.height;
  baked.loop_mode = anim.loop_mode;
  const std::int64_t cw = doc.width, ch = doc.height;
  std::uint32_t start = 0;
  for (const FrameSpec& spec : specs) {
    BakedFrame frame;
    frame.grid = make_grid(doc.width, doc.height);
    for (const Placement& p : spec.placements) {
      auto it = sprites.find(p.sprite);
      if (it == sprites.end()) {
        issues.push_back(make_issue(Msg::BakeNoSprite, p.pos, {clip40(p.sprite)}));
        continue;
      }
      PixelGrid g = it->second->grid;
      std::int64_t dx = p.dx, dy = p.dy;
      for (const FrameOp& op : p.ops) {
        // Moves add to the offset, wherever they stand among the other ops. A placement at 3,4
        // with move=1,-2 lands at 4,2.
        if (op.kind == FrameOpKind::Move) {
          dx = add_sat_i64(dx, op.a);
          dy = add_sat_i64(dy, op.b);
        } else {
          g = apply_frame_op(op, g, doc.palette);
        }
      }
      // Only the part of the drawing that lands on the canvas is visited.
      // Offsets far beyond the canvas all land nowhere; bounding them keeps
      // the arithmetic below clear of overflow.
      constexpr std::int64_t kFar = std::int64_t(1) << 40;
      dx = std::clamp(dx, -kFar, kFar);
      dy = std::clamp(dy, -kFar, kFar);
      // The range is in sprite columns. On a 16-wide canvas an 8-wide sprite at dx -3 draws
      // columns 3 to 7, and at dx 12 columns 0 to 3. Once dx reaches the canvas width, x1 is 0 and
      // the loop is empty.
      const std::int64_t x0 = std::max<std::int64_t>(0, -dx), x1 = std::min<std::int64_t>(g.width, cw - std::min(dx, cw));
      const std::int64_t y0 = std::max<std::int64_t>(0, -dy), y1 = std::min<std::int64_t>(g.height, ch - std::min(dy, ch));
      for (std::int64_t y = y0; y < y1; ++y) {
        const std::uint8_t* src = g.pixels.data() + std::size_t(y) * g.width;
        std::uint8_t* dst = frame.grid.pixels.data() + std::size_t(y + dy) * doc.width;
        for (std::int64_t x = x0; x < x1; ++x) {
          // Later placements paint over earlier ones, and transparent pixels let the earlier ones
          // show through.
          if (src[x] != kTransparent) dst[x + dx] = src[x];
        }
      }
    }
    frame.duration = std::max<std::uint32_t>(spec.duration.value_or(anim.each_ms), 1);
    frame.start = start;
    start = add_sat_u32(start, frame.duration);
    baked.frames.push_back(std::move(frame));
  }
  for (const DocIssue& i : issues) {
    if (i.severity == IssueSeverity::Error) return issues;
  }
  if (baked.frames.empty()) {
    return std::vector<DocIssue>{make_issue(Msg::BakeNoFrames, anim.pos, {clip40(anim.name)})};
  }
  baked.total = start;
  return baked;
}

// Folds t into one period according to the loop mode, then scans the forward pass and, for
// PingPong, the way back. Once holds the last frame after the end.
std::size_t frame_at_time(const BakedAnim& anim, std::uint64_t t) {
  const std::size_t n = anim.frames.size();
  if (n <= 1) return 0;
  const std::uint64_t total = anim.total;
  switch (anim.loop_mode) {
    case LoopMode::Loop:
      t %= std::max<std::uint64_t>(total, 1);
      break;
    case LoopMode::Once:
      if (t >= total) return n - 1;
      break;
    case LoopMode::PingPong: {
      std::uint64_t period = total;
      // Only the inner frames play again on the way back. Three frames of 100 ms give a period of
      // 400, so t=350 lands on frame 1 and t=450 on frame 0.
      for (std::size_t i = 1; i + 1 < n; ++i) period += anim.frames[i].duration;
      t %= std::max<std::uint64_t>(period, 1);
      break;
    }
  }
  if (t < total) {
    for (std::size_t i = 0; i < n; ++i) {
      if (t < std::uint64_t(anim.frames[i].start) + anim.frames[i].duration) return i;
    }
    return n - 1;
  }
  if (n <= 2) return 0;
  std::uint64_t r = t - total;
  for (std::size_t i = n - 2; i >= 1; --i) {
    if (anim.frames[i].duration > r) return i;
    r -= anim.frames[i].duration;
  }
  return 0;
}

// Gives the indices of one period in playing order. Four PingPong frames give 0, 1, 2, 3, 2, 1,
// with neither end repeated.
std::vector<std::size_t> anim_frame_order(const BakedAnim& anim) {
  const std::size_t n = anim.frames.size();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  // With n above 1, the unsigned n - 2 below cannot wrap around.
  if (anim.loop_mode == LoopMode::PingPong && n > 1) {
    for (std::size_t i = n - 2; i >= 1; --i) order.push_back(i);
  }
  return order;
}

// Settings equal to the effect's defaults are left out, which keeps the line short. The caller
// adds the line end.
std::string tween_text(const Tween& tween) {
  std::string out = "tween " + tween.sprite + " " + std::string(effect_name(tween.effect));
  if (tween.frames != effect_default_frames(tween.effect)) out += " frames=" + std::to_string(tween.frames);
  if (tween.amount != effect_default_amount(tween.effect)) out += " amount=" + std::to_string(tween.amount);
  if (tween.total_ms) out += " total=" + std::to_string(*tween.total_ms) + "ms";
  return out;
}

}  // namespace kromet
