// Frame ops, the expansion of anims into frame specifications, baking into
// timed canvas-sized frames, and the frame to show at a given time.
#pragma once

#include "kromet/model.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kromet {

struct FrameSpec {
  std::vector<Placement> placements;
  std::optional<std::uint32_t> duration;
  SourcePos source;
  bool operator==(const FrameSpec&) const = default;
};

struct BakedFrame {
  PixelGrid grid;
  std::uint32_t duration = 1;
  std::uint32_t start = 0;
};

struct BakedAnim {
  std::string name;
  std::vector<BakedFrame> frames;
  std::uint32_t total = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  LoopMode loop_mode = LoopMode::Loop;
};

// Any op but Move (which baking turns into an offset) applied to a grid.
PixelGrid apply_frame_op(const FrameOp& op, const PixelGrid& grid, const Palette& palette);
std::vector<FrameSpec> expand_tween(const Tween& tween, std::uint32_t each_ms);
std::vector<FrameSpec> expand_frames(const Anim& anim);
// The baked anim, or the issues that stop it (E011, E202, E203). The budget
// is checked before any frame is allocated.
std::variant<BakedAnim, std::vector<DocIssue>> bake_frames(const PixelDocument& doc, const Anim& anim);
std::size_t frame_at_time(const BakedAnim& anim, std::uint64_t t);
// 0..n-1, and for a ping-pong anim then n-2 down to 1.
std::vector<std::size_t> anim_frame_order(const BakedAnim& anim);
// "tween idle bob frames=4 total=800ms": settings only where they differ
// from the effect's defaults.
std::string tween_text(const Tween& tween);

}  // namespace kromet
