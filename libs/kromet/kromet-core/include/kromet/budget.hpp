// What baking anims would cost, and the budget that refuses a document
// before anything is composited.
#pragma once

#include "kromet/model.hpp"

#include <string>
#include <unordered_map>
#include <variant>

namespace kromet {

inline constexpr std::uint64_t kMaxAnims = 128;
inline constexpr std::uint64_t kMaxFrames = 16384;
inline constexpr std::uint64_t kMaxCompositedCells = 268435456;  // 2^28

struct SpriteAreaIndex {
  std::unordered_map<std::string, std::uint64_t> areas;  // the first sprite of a name wins
  std::uint64_t canvas = 0;
};

struct AnimCost {
  std::uint64_t frames = 0;
  std::uint64_t cells = 0;
  bool operator==(const AnimCost&) const = default;
};

SpriteAreaIndex sprite_area_index(const PixelDocument& doc);
// Frames and composited cells; sums saturate.
AnimCost anim_cost(const SpriteAreaIndex& index, const Anim& anim);

struct BudgetTotals {
  std::uint64_t anims = 0;
  std::uint64_t frames = 0;
  std::uint64_t work = 0;
  bool operator==(const BudgetTotals&) const = default;
};

// The totals, or the one E011 issue that refuses the document.
std::variant<BudgetTotals, DocIssue> check_budget(const PixelDocument& doc);
// The refusal for frames or work, naming the anim.
DocIssue budget_issue(std::uint16_t width, std::uint16_t height, const Anim& anim, std::uint64_t anim_frames,
                      std::uint64_t total_frames, std::uint64_t total_work);

}  // namespace kromet
