// The sizes a viewer draws a picture at: the fit-to-tile factor, and the
// picture brought within the GPU's largest texture before upload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::viewer {

// The factor a fitted picture is drawn at: the smaller of (room ÷ picture)
// on both axes, each capped at 1 (pictures are never enlarged), then raised
// to at least 0.05. A picture side of 0 counts as 1.
float fit_factor(float room_width, float room_height, std::uint32_t width, std::uint32_t height);

struct ScaledPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture scaled down by one factor so that neither side exceeds
// `limit` (each target pixel the average of the source pixels it covers);
// a picture within the limit comes back unchanged. A texture larger than
// the GPU allows uploads as nothing, so a huge picture would show blank.
ScaledPicture fit_within_texture_limit(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t limit);

}  // namespace tolvane::viewer
