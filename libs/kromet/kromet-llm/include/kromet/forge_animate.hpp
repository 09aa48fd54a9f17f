// The animation phase of the forge: what a take did to the finished
// drawing, its motion problems, the sheet of all its anims that the critic
// watches, and keeping the best take.
#pragma once

#include "kromet/forge_take.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kromet {

struct AnimRow {
  std::string name;
  std::vector<std::uint32_t> durations_ms;
  bool operator==(const AnimRow&) const = default;
};

struct AnimationSheet {
  std::vector<std::uint8_t> png;
  std::vector<AnimRow> rows;
};

inline constexpr std::size_t kSheetFramesPerRow = 16;
// A sheet past this many pixels is not drawn: hundreds of anims on a large
// canvas would otherwise make a picture of gigabytes.
inline constexpr std::uint64_t kMaxSheetPixels = 64ull << 20;

std::vector<std::string> sprite_changes(const PixelDocument& finished, const PixelDocument& changed);
std::vector<std::string> anim_motion_notes(const DocReport& compiled);
// Absent when no anim bakes, the document is over the animation budget, the
// sheet would pass kMaxSheetPixels, or the PNG cannot be written.
std::optional<AnimationSheet> animation_sheet(const PixelDocument& doc);
std::uint32_t animation_sheet_scale(std::uint16_t width, std::uint16_t height);
std::string take_change_reason(const ForgeTake& kept, const ForgeTake& candidate);
void copy_vision_reading(std::vector<ForgeTake>& takes, const ForgeTake& source);
void mark_round(std::vector<ForgeRound>& rounds, std::string_view reply_text, bool kept, std::string_view note);
std::optional<ForgeTake> best_take(const std::vector<ForgeTake>& takes, bool vision_required);

}  // namespace kromet
